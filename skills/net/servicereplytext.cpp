/*
 * Turns a service's reply body into one short line fit to show. describe() tries JSON members in a
 * fixed order and falls back to the raw text, firstWords() strips tags from pages that are no
 * answer, and the two OAuth helpers read "error" and "error_description". Every result passes
 * through tidy(), which sets the length bound.
 */
#include "skills/net/servicereplytext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace skills {

namespace {

// Control characters become spaces before simplified() collapses the whitespace, so "a\r\nb" comes
// out as "a b". Longer text is cut to maxLength - 1 characters plus an ellipsis, so no result
// exceeds maxLength.
QString tidy(QString text)
{
    for (QChar &c : text) {
        if (c.category() == QChar::Other_Control)
            c = QLatin1Char(' ');
    }
    text = text.simplified();
    if (text.size() > ServiceReplyText::maxLength)
        text = text.left(ServiceReplyText::maxLength - 1) + QChar(0x2026);
    return text;
}

} // namespace

QString ServiceReplyText::firstWords(const QByteArray &body)
{
    static const QRegularExpression markup(QStringLiteral("<[^>]*>"));
    // Only the first 4096 bytes are decoded, so a UTF-8 sequence split at that edge becomes a
    // replacement character. Tags become a space rather than nothing, so "<p>a</p><p>b</p>" gives
    // "a b", not "ab".
    QString text = tidy(QString::fromUtf8(body.left(4096)).replace(markup, QStringLiteral(" ")));
    constexpr int kWords = 80;
    // This cut comes after tidy() has already cut to 300: anything longer ends as 79 characters
    // plus an ellipsis.
    if (text.size() > kWords)
        text = text.left(kWords - 1) + QChar(0x2026);
    return text.isEmpty() ? tr("an empty body") : text;
}

QString ServiceReplyText::oauthError(const QByteArray &body)
{
    const QJsonValue error = QJsonDocument::fromJson(body).object().value(QStringLiteral("error"));
    return error.isString() ? tidy(error.toString()) : QString();
}

QString ServiceReplyText::oauthErrorText(const QByteArray &body)
{
    const QString code = oauthError(body);
    if (code.isEmpty())
        return QString();
    const QJsonValue description = QJsonDocument::fromJson(body).object().value(QStringLiteral("error_description"));
    const QString words = description.isString() ? tidy(description.toString()) : QString();
    // The joined text is tidied again, so "code: words" stays within maxLength even when each part
    // is near it.
    return words.isEmpty() ? code : tidy(code + QStringLiteral(": ") + words);
}

QString ServiceReplyText::describe(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (document.isObject()) {
        const QJsonObject object = document.object();
        const QJsonObject fault = object.value(QStringLiteral("fault")).toObject();
        // With no fault member, or an empty error array, first() yields an undefined value and an
        // empty object, so both fault candidates are empty and get skipped.
        const QJsonObject firstFault = fault.value(QStringLiteral("error")).toArray().first().toObject();
        const QJsonValue error = object.value(QStringLiteral("error"));
        const QString oauth = error.isString()
            ? QStringList{error.toString(), object.value(QStringLiteral("error_description")).toString()}.join(
                QLatin1Char(' '))
            : QString();
        // The first non-blank candidate wins.
        // {"error":"invalid_grant","error_description":"expired","message":"x"} gives
        // "invalid_grant expired". Without a description the join leaves a trailing space, which
        // tidy() removes.
        for (const QString &candidate :
             {firstFault.value(QStringLiteral("detail")).toString(),
              firstFault.value(QStringLiteral("message")).toString(), object.value(QStringLiteral("Detail")).toString(),
              object.value(QStringLiteral("Title")).toString(), oauth,
              error.toObject().value(QStringLiteral("message")).toString(),
              object.value(QStringLiteral("message")).toString()}) {
            if (!candidate.trimmed().isEmpty())
                return tidy(candidate);
        }
    }
    const QString text = tidy(QString::fromUtf8(body));
    // Non-JSON text that starts with "<" is taken for markup and replaced by fixed words, unlike
    // firstWords(), which keeps the text and strips the tags.
    if (text.isEmpty() || text.startsWith(QLatin1Char('<')))
        return tr("no explanation given");
    return text;
}

} // namespace skills
