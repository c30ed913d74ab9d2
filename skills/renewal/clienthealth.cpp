/*
 * Builds a ClientHealth by judging each of a client's service sets through SetHealth::of, using
 * that service's last renewal record and refresh-token receipt time. While doing so it tracks the
 * worst set by severity and whether any set needs a person. text and explanation speak only for
 * the worst set. sameInputs lets a caller skip judging again when the profile and records are
 * unchanged, and showsAlike lets it skip redrawing when two judgements would look the same.
 */
#include "skills/renewal/clienthealth.h"

#include "skills/services/xeroappcredentials.h"

namespace skills {

namespace {

// A service absent from the hash gives nullopt rather than a default record, so "never renewed"
// stays distinct from a record with empty fields.
std::optional<RenewalRecord> lastRenewalOf(const ClientHealth::Records &records, const QString &service)
{
    const auto it = records.lastRenewals.constFind(service);
    return it == records.lastRenewals.cend() ? std::nullopt : std::optional<RenewalRecord>(*it);
}

// Two absent records match, and an absent and a present one never do. Present records are compared
// on these five fields.
bool sameRenewal(const std::optional<RenewalRecord> &a, const std::optional<RenewalRecord> &b)
{
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    return a->renewedAt == b->renewedAt && a->ok == b->ok && a->cause == b->cause && a->message == b->message
        && a->failingSince == b->failingSince;
}

} // namespace

SetHealth::Judgement ClientHealth::windowJudgement(const QDateTime &now, bool hasApiKey)
{
    SetHealth::Judgement judgement;
    judgement.now = now;
    judgement.marginSeconds = kWindowMarginSeconds;
    judgement.graceSeconds = kWindowGraceSeconds;
    judgement.hasApiKey = hasApiKey;
    // The Xero client ID is read from the environment on every call.
    judgement.xeroClientId = XeroAppCredentials::fromEnvironment().clientId;
    return judgement;
}

ClientHealth ClientHealth::of(const ClientProfile &client, const Records &records,
                              const SetHealth::Judgement &judgement)
{
    ClientHealth health;
    health.sets.reserve(client.services.size());
    // Starting below every possible severity makes the first set always become the worst, so
    // m_worst stays -1 only for a client with no sets.
    int worstSeverity = -1;
    for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
        health.sets.append(SetHealth::of(client.name, it.key(), it.value(), lastRenewalOf(records, it.key()),
                                         records.refreshTokenTimes.value(it.key()), judgement));
        const SetHealth &set = health.sets.constLast();
        health.m_attention = health.m_attention || set.needsPerson();
        const int severity = ClientHealth::severity(set);
        // Of equally bad sets the first in service order speaks.
        if (severity > worstSeverity) {
            worstSeverity = severity;
            health.m_worst = int(health.sets.size() - 1);
        }
    }
    return health;
}

int ClientHealth::severity(const SetHealth &set)
{
    using State = SetHealth::State;
    // Every set that needs a person ranks 10 to 14, above the highest other rank (6). For example,
    // an Expiring set (4) beside a Retrying set past its grace (11) leaves the Retrying one as
    // worst.
    if (set.needsPerson()) {
        switch (set.state) {
            case State::NeedsReconnect:
                return 14;
            case State::AppCredentialsRefused:
                return 13;
            case State::InDoubt:
                return 12;
            case State::Retrying:
                return 11;
            default:
                return 10;
        }
    }
    switch (set.state) {
        case State::InDoubt:
            return 6;
        case State::Retrying:
            return 5;
        case State::Expiring:
            return 4;
        case State::Ok:
            // Ok with warnings ranks above plain Ok, so an ageing refresh token outranks a quiet
            // set.
            return set.warnings.isEmpty() ? 2 : 3;
        case State::NotConnected:
            // The lowest rank, so a set that is not connected speaks only when every other set is
            // worse off or absent.
            return 1;
        case State::NeedsReconnect:
        case State::AppCredentialsRefused:
        case State::CannotRenew:
            break; // these always need a person
    }
    return 0;
}

QString ClientHealth::text() const
{
    const SetHealth *set = worst();
    if (!set)
        return tr("no sets");
    // A plain Ok set names no service, since nothing about it needs pointing out.
    if (set->state == SetHealth::State::Ok && set->warnings.isEmpty())
        return SetHealth::stateName(set->state);
    if (set->state == SetHealth::State::Ok)
        return tr("refresh token ageing (%1)").arg(set->service);
    // Retrying and in doubt are fine for a while; past the grace they need someone.
    if (set->needsPerson() && (set->state == SetHealth::State::Retrying || set->state == SetHealth::State::InDoubt))
        return tr("%1, needs attention (%2)").arg(SetHealth::stateName(set->state), set->service);
    return tr("%1 (%2)").arg(SetHealth::stateName(set->state), set->service);
}

QString ClientHealth::explanation() const
{
    const SetHealth *set = worst();
    if (!set)
        return QString();
    if (set->needsPerson())
        return set->problem();
    // Empty when the worst set has no warnings.
    return set->warnings.join(QLatin1Char('\n'));
}

bool ClientHealth::sameInputs(const ClientProfile &client, const Records &records) const
{
    // Sets were built in the client's service order, so a different count, or a different key at
    // the same position, means the sets themselves changed.
    if (sets.size() != client.services.size())
        return false;
    qsizetype index = 0;
    for (auto it = client.services.cbegin(); it != client.services.cend(); ++it, ++index) {
        const SetHealth &set = sets.at(index);
        if (set.service != it.key())
            return false;
        const std::optional<RenewalRecord> last = lastRenewalOf(records, it.key());
        if (!sameRenewal(set.lastRenewal, last))
            return false;
        const QDateTime receipt = records.refreshTokenTimes.value(it.key());
        // The expected time is the receipt when it is valid. Otherwise, with a last renewal, it is
        // that renewal's refreshTokenAt, and without one it is the invalid receipt. For example,
        // with no receipt and a renewal holding time T, the set must hold T.
        if (set.refreshTokenAt != (receipt.isValid() || !last ? receipt : last->refreshTokenAt))
            return false;
    }
    return true;
}

bool ClientHealth::showsAlike(const ClientHealth &other) const
{
    // The same worst index keeps the list's line the same. Warnings are compared below by count
    // only, not by text.
    if (sets.size() != other.sets.size() || m_worst != other.m_worst)
        return false;
    for (qsizetype i = 0; i < sets.size(); ++i) {
        const SetHealth &a = sets.at(i);
        const SetHealth &b = other.sets.at(i);
        if (a.service != b.service || a.state != b.state || a.access != b.access || a.needsPerson() != b.needsPerson()
            || a.problem() != b.problem() || a.warnings.size() != b.warnings.size()
            || !sameRenewal(a.lastRenewal, b.lastRenewal))
            return false;
    }
    return true;
}

} // namespace skills
