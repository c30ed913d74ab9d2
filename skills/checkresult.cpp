/*
 * Turns each Outcome into the short translated word shown to the operator; a value outside the
 * enum gives an empty string.
 */
#include "skills/checkresult.h"

namespace skills {

QString CheckResult::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok: return tr("ok");
    case Outcome::NeedsReconnect: return tr("needs reconnect");
    case Outcome::Failed: return tr("failed");
    case Outcome::NotChecked: return tr("not checked");
    }
    return QString();
}

} // namespace skills
