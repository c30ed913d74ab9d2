#include "tests/support/credentialprinting.h"

#include "skills/store/credentialfields.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTest>

#include <memory>

namespace skills {
namespace {

// Four hex digits that differ, almost surely, when two texts differ, so that
// two values of one length can be told apart. The salt is drawn afresh in
// every run and never printed, and only 16 bits of the hash are shown, so
// nothing printed leads back to the text.
QByteArray fingerprint(const QString &text)
{
    static const QByteArray salt = QByteArray::number(QRandomGenerator::system()->generate64(), 16)
        + QByteArray::number(QRandomGenerator::system()->generate64(), 16);
    return QCryptographicHash::hash(salt + text.toUtf8(), QCryptographicHash::Sha256).left(2).toHex();
}

QByteArray describe(const ServiceCredential &c)
{
    // Empty fields are left out: QtTest cuts a failure message at 1024 bytes.
    QByteArray text("ServiceCredential{");
    const char *separator = "";
    for (const CredentialFields::Field &field : CredentialFields::all()) {
        const QString &value = c.*field.member;
        if (value.isEmpty())
            continue;
        text += separator + QByteArray(field.name) + ": " + QByteArray::number(value.size()) + " chars #"
            + fingerprint(value);
        separator = ", ";
    }
    return text + '}';
}

// QtTest's own printing of a string: quoted, with anything unprintable escaped.
QByteArray quoted(const QString &text)
{
    const std::unique_ptr<char[]> printed(QTest::toString(text));
    return QByteArray(printed.get());
}

QByteArray describe(const QMap<QString, ServiceCredential> &services)
{
    QByteArray text("{");
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        if (it != services.cbegin())
            text += ", ";
        text += quoted(it.key()) + ": " + describe(it.value());
    }
    return text + '}';
}

} // namespace

char *toString(const ServiceCredential &credential)
{
    return qstrdup(describe(credential).constData());
}

char *toString(const QMap<QString, ServiceCredential> &services)
{
    return qstrdup(describe(services).constData());
}

char *toString(const ClientProfile &profile)
{
    return qstrdup(("ClientProfile{name: " + quoted(profile.name) + ", services: " + describe(profile.services) + '}')
                       .constData());
}

} // namespace skills
