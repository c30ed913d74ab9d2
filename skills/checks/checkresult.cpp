/*
 * Names each outcome for the operator and maps a token renewal's cause to the outcome a check
 * reports.
 */
#include "skills/checks/checkresult.h"

namespace skills {

QString CheckResult::outcomeName(Outcome outcome)
{
    switch (outcome) {
        case Outcome::Ok:
            return tr("ok");
        case Outcome::NeedsReconnect:
            return tr("needs reconnect");
        case Outcome::Failed:
            return tr("failed");
        case Outcome::NotChecked:
            return tr("not checked");
        case Outcome::AppCredentialsRefused:
            return tr("app credentials refused");
        case Outcome::Temporary:
            return tr("temporary failure");
    }
    // Reached only for a value outside the enum.
    return QString();
}

CheckResult::Outcome CheckResult::fromRenewal(RenewalCause cause)
{
    switch (cause) {
        case RenewalCause::Renewed:
            return Outcome::Ok;
        case RenewalCause::NeedsReconnect:
            return Outcome::NeedsReconnect;
        case RenewalCause::AppCredentialsRefused:
            return Outcome::AppCredentialsRefused;
        case RenewalCause::Temporary:
        // Both map to Temporary, so callers cannot tell them apart.
        case RenewalCause::InDoubt:
            return Outcome::Temporary;
    }
    // A cause outside the enum is treated as retryable.
    return Outcome::Temporary;
}

} // namespace skills
