// A skill file's bytes, read as the repository reads them (a text stream with
// the default UTF-8 decoding), then made into its document.

#include "fuzz/fuzzcheck.h"
#include "skills/skillfiles/skilldocument.h"
#include "skills/skillfiles/skillrepository.h"

#include <QBuffer>
#include <QByteArray>
#include <QJsonDocument>
#include <QString>
#include <QTextStream>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QByteArray bytes(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    QBuffer file(&bytes);
    FUZZ_CHECK(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QTextStream in(&file);
    const QString content = in.readAll();

    const QString path = QStringLiteral("/skills/invoice.skill.json");
    const skills::SkillDocument document = skills::SkillRepository::documentFromContent(path, content);

    // The text is kept whole and unchanged; only the description is read out.
    FUZZ_CHECK(document.content == content);
    FUZZ_CHECK(document.path == path);
    FUZZ_CHECK(document.name == QLatin1String("invoice.skill"));
    if (!QJsonDocument::fromJson(content.toUtf8()).isObject())
        FUZZ_CHECK(document.description.isEmpty());
    return 0;
}
