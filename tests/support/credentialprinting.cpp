#include "tests/support/credentialprinting.h"

#include <QByteArray>
#include <QTest>

#include <memory>

namespace skills {
namespace {

QByteArray describe(const ServiceCredential &c)
{
    const std::pair<const char *, const QString *> fields[] = {
        {"clientId", &c.clientId},       {"clientSecret", &c.clientSecret}, {"refreshToken", &c.refreshToken},
        {"accessToken", &c.accessToken}, {"expiresAt", &c.expiresAt},       {"tenantId", &c.tenantId},
        {"scope", &c.scope},             {"tokenType", &c.tokenType},       {"idToken", &c.idToken},
        {"region", &c.region},           {"environment", &c.environment},   {"endpoint", &c.endpoint},
        {"realmId", &c.realmId},
    };
    QByteArray text("ServiceCredential{");
    const char *separator = "";
    for (const auto &[name, value] : fields) {
        text += separator + QByteArray(name) + ": " + QByteArray::number(value->size()) + " chars";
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
