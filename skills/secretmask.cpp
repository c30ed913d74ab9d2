#include "skills/secretmask.h"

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
    std::sort(secrets.begin(), secrets.end(),
              [](const QString &a, const QString &b) { return a.size() > b.size(); });
    const QString mask = secretMask();
    for (const QString &secret : std::as_const(secrets)) {
        if (secret.size() >= kShortestMaskedSecret)
            text.replace(secret, mask);
    }
    return text;
}

} // namespace skills
