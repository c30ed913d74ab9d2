/*
 * Builds an HTTP Basic credential from a client ID and secret, form-encoding each part before the
 * pair is joined and base64-encoded.
 */
#include "skills/net/oauthclientauth.h"

namespace skills {

QByteArray OAuthClientAuth::formEncode(const QString &value)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = value.toUtf8();
    QByteArray encoded;
    encoded.reserve(utf8.size() * 3);
    for (const char c : utf8) {
        // Unsigned, so bytes above 127 from multibyte UTF-8 index the hex table correctly.
        const auto octet = static_cast<unsigned char>(c);
        const bool kept = (octet >= 'a' && octet <= 'z') || (octet >= 'A' && octet <= 'Z')
            || (octet >= '0' && octet <= '9') || octet == '-' || octet == '.' || octet == '_' || octet == '*';
        if (kept) {
            encoded += c;
        } else if (octet == ' ') {
            encoded += '+';
        } else {
            encoded += '%';
            encoded += hex[octet >> 4];
            encoded += hex[octet & 0x0f];
        }
    }
    return encoded;
}

QByteArray OAuthClientAuth::basicHeader(const QString &clientId, const QString &clientSecret)
{
    // A colon inside the ID is sent as %3A, so the raw colon splits ID from secret.
    return QByteArrayLiteral("Basic ") + (formEncode(clientId) + ':' + formEncode(clientSecret)).toBase64();
}

} // namespace skills
