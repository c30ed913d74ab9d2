#include "skills/skillfiles/skillrepository.h"

#include "skills/common/errorout.h"
#include "skills/skillfiles/folderfilewriter.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringDecoder>
#include <QTextStream>

#include <algorithm>

namespace skills {

SkillRepository::SkillRepository(QObject *parent)
    : QObject(parent)
    , m_root(QString())
{
    qRegisterMetaType<skills::SkillDocument>();
    qRegisterMetaType<QList<skills::SkillDocument>>();
    qRegisterMetaType<skills::SkillRepository *>();
}

SkillRepository::~SkillRepository() = default;

QString SkillRepository::descriptionOf(const QString &content)
{
    const QJsonDocument json = QJsonDocument::fromJson(content.toUtf8());
    if (!json.isObject())
        return QString();
    return json.object().value(QStringLiteral("description")).toString();
}

SkillDocument SkillRepository::documentFromContent(const QString &path, const QString &content)
{
    SkillDocument document;
    document.name = QFileInfo(path).completeBaseName();
    document.path = path;
    document.description = descriptionOf(content);
    document.content = content;
    return document;
}

bool SkillRepository::loadFromDirectory(const QDir &directory, QString *errorMessage)
{
    if (!directory.exists()) {
        setError(errorMessage, tr("Skill directory does not exist: %1").arg(directory.absolutePath()));
        return false;
    }
    m_root = directory;
    m_configured = true;
    return reload(errorMessage);
}

bool SkillRepository::reload(QString *errorMessage)
{
    if (!m_configured || !m_root.exists()) {
        setError(errorMessage, tr("Skill directory has not been configured"));
        return false;
    }

    // No sort argument: the directory object's own sort setting decides the
    // order (by name ignoring case for one made from a path). A link would
    // show a file from elsewhere, and saving it would write there.
    const QFileInfoList entries = m_root.entryInfoList({QStringLiteral("*.skill.json"), QStringLiteral("*.skill")},
                                                       QDir::Files | QDir::NoSymLinks);

    QList<SkillDocument> loaded;
    loaded.reserve(entries.size());
    for (const QFileInfo &entry : entries) {
        QFile file(entry.absoluteFilePath());
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
            setError(errorMessage, tr("Unable to read skill file %1: %2").arg(entry.fileName(), file.errorString()));
            return false;
        }
        const QByteArray bytes = file.readAll();
        // A read that breaks off after the open would otherwise be listed as
        // the skill's whole text, and saving it would cut the file short.
        if (file.error() != QFileDevice::NoError) {
            setError(errorMessage, tr("Unable to read skill file %1: %2").arg(entry.fileName(), file.errorString()));
            return false;
        }
        // UTF-8 (with or without a byte-order mark, which is dropped) is
        // decoded in one pass: the text stream's buffering doubled the cost of
        // reading a directory. Other byte-order marks go through the stream,
        // whose handling of them is what stored files were written against.
        const auto encoding = QStringConverter::encodingForData(bytes).value_or(QStringConverter::Utf8);
        QString content;
        if (encoding == QStringConverter::Utf8) {
            QStringDecoder decoder(QStringConverter::Utf8);
            content = decoder(bytes);
        } else {
            file.seek(0);
            QTextStream in(&file);
            content = in.readAll();
        }
        loaded.append(documentFromContent(entry.absoluteFilePath(), content));
    }

    m_skills = loaded;
    Q_EMIT repositoryChanged();
    return true;
}

QString SkillRepository::refusalFor(const QString &path) const
{
    if (!m_configured)
        return tr("no skill directory is loaded");
    const QFileInfo target(path);
    if (target.isSymLink())
        return tr("it is a symbolic link");
    // Canonical paths: "..", a linked folder on the way or a second spelling
    // of the directory all resolve to where the file would really be.
    const QString folder = QFileInfo(target.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return tr("its folder does not exist");
    const QString directory = m_root.canonicalPath();
    if (directory.isEmpty() || folder != directory)
        return tr("it is not in the skill directory %1").arg(m_root.absolutePath());
    return QString();
}

bool SkillRepository::saveSkill(const SkillDocument &document, QString *errorMessage)
{
    if (document.path.isEmpty()) {
        setError(errorMessage, tr("Skill file path is empty"));
        return false;
    }
    const QString refusal = refusalFor(document.path);
    if (!refusal.isEmpty()) {
        setError(errorMessage, tr("Unable to write skill file %1: %2").arg(document.path, refusal));
        return false;
    }

    // Written beside the target and moved over it only when complete, so a
    // failed write (a full disk) leaves the previous text in place; and
    // written relative to the opened folder, so a link put in the file's
    // place after the check above is replaced, never written through.
    const QFileInfo target(document.path);
    QString reason;
    if (!FolderFileWriter::write(m_root.canonicalPath(), target.fileName(), document.content.toUtf8(), &reason)) {
        setError(errorMessage, tr("Unable to write skill file %1: %2").arg(document.path, reason));
        return false;
    }

    auto it = std::find_if(m_skills.begin(), m_skills.end(),
                           [&](const SkillDocument &listed) { return listed.path == document.path; });
    if (it != m_skills.end())
        *it = document;
    else
        m_skills.append(document);
    Q_EMIT repositoryChanged();
    return true;
}

bool SkillRepository::removeSkill(const QString &path, QString *errorMessage)
{
    if (path.isEmpty())
        return true;
    const QString refusal = refusalFor(path);
    if (!refusal.isEmpty()) {
        setError(errorMessage, tr("Unable to remove skill file %1: %2").arg(path, refusal));
        return false;
    }

    if (QFile::exists(path)) {
        QFile file(path);
        if (!file.remove()) {
            setError(errorMessage, tr("Unable to remove skill file %1: %2").arg(path, file.errorString()));
            return false;
        }
    }

    const auto it = std::find_if(m_skills.cbegin(), m_skills.cend(),
                                 [&](const SkillDocument &listed) { return listed.path == path; });
    if (it != m_skills.cend()) {
        m_skills.erase(it);
        Q_EMIT repositoryChanged();
    }
    return true;
}

void SkillRepository::clear()
{
    if (!m_skills.isEmpty()) {
        m_skills.clear();
        Q_EMIT repositoryChanged();
    }
    m_root = QDir(QString());
    m_configured = false;
}

} // namespace skills
