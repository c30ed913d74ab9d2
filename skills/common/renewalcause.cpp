/*
 * Maps each RenewalCause to a fixed key for storage and a translated label for people, and maps
 * keys back to causes. fromKey() gets its answer by calling key() on each cause in turn, so both
 * directions come from the one switch in key().
 */
#include "skills/common/renewalcause.h"

namespace skills {

QString RenewalCauses::key(RenewalCause cause)
{
    switch (cause) {
        case RenewalCause::Renewed:
            return QStringLiteral("renewed");
        case RenewalCause::NeedsReconnect:
            return QStringLiteral("needs_reconnect");
        case RenewalCause::AppCredentialsRefused:
            return QStringLiteral("app_credentials_refused");
        case RenewalCause::Temporary:
            return QStringLiteral("temporary");
        case RenewalCause::InDoubt:
            return QStringLiteral("in_doubt");
    }
    // Reached only for a value outside the five enumerators, for example one cast from an integer,
    // and gives an empty key.
    return QString();
}

RenewalCause RenewalCauses::fromKey(const QString &key, bool *known)
{
    // A new enumerator must be added to this list as well; until it is, its key reads back as
    // Temporary with known set to false.
    for (RenewalCause cause : {RenewalCause::Renewed, RenewalCause::NeedsReconnect, RenewalCause::AppCredentialsRefused,
                               RenewalCause::Temporary, RenewalCause::InDoubt}) {
        if (RenewalCauses::key(cause) == key) {
            if (known)
                *known = true;
            return cause;
        }
    }
    if (known)
        *known = false;
    // Any text that no cause's key equals falls back to Temporary, one of the causes for which
    // needsPerson() is false; callers that must tell this case apart pass known.
    return RenewalCause::Temporary;
}

QString RenewalCauses::name(RenewalCause cause)
{
    switch (cause) {
        case RenewalCause::Renewed:
            return tr("renewed");
        case RenewalCause::NeedsReconnect:
            return tr("needs reconnect");
        case RenewalCause::AppCredentialsRefused:
            return tr("app credentials refused");
        case RenewalCause::Temporary:
            return tr("temporary failure");
        case RenewalCause::InDoubt:
            return tr("answer lost");
    }
    return QString();
}

} // namespace skills
