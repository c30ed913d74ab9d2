#include "skills/net/secretmask.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>

namespace skills {

namespace {
constexpr int kShortestMaskedSecret = 4;
}

QString secretMask()
{
    return QStringLiteral("***");
}

QString maskSecrets(QString text, QStringList secrets)
{
    // Longest first, so a secret that contains another is masked whole.
    std::sort(secrets.begin(), secrets.end(), [](const QString &a, const QString &b) { return a.size() > b.size(); });
    const QString mask = secretMask();
    for (const QString &secret : std::as_const(secrets)) {
        if (secret.size() >= kShortestMaskedSecret)
            text.replace(secret, mask);
    }
    return text;
}

namespace {

// Tokens, and the odd client secret or API key a broker might add, by the
// member that carries them.
bool isSecretMember(const QString &name)
{
    return name.endsWith(QLatin1String("token"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String("secret"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String("api_key"), Qt::CaseInsensitive)
        || name.compare(QLatin1String("apikey"), Qt::CaseInsensitive) == 0;
}

void collectSecrets(const QJsonValue &value, QStringList *secrets)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (isSecretMember(it.key()) && it.value().isString()) {
                secrets->append(it.value().toString());
            } else {
                collectSecrets(it.value(), secrets);
            }
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array)
            collectSecrets(item, secrets);
    }
}

// Token values must never reach a status line, whatever member or depth the
// broker puts them at, nor when it quotes one again in another member.
QJsonValue maskTokens(const QJsonValue &value, const QStringList &secrets)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QJsonObject masked;
        for (auto it = object.begin(); it != object.end(); ++it) {
            masked.insert(it.key(),
                          isSecretMember(it.key()) ? QJsonValue(secretMask()) : maskTokens(it.value(), secrets));
        }
        return masked;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = maskTokens(*it, secrets);
        return array;
    }
    if (value.isString())
        return maskSecrets(value.toString(), secrets);
    return value;
}

} // namespace

QJsonObject maskSecretMembers(const QJsonObject &object)
{
    QStringList secrets;
    collectSecrets(object, &secrets);
    return maskTokens(QJsonValue(object), secrets).toObject();
}

} // namespace skills
