/*
 * Drives SetHealth::of through a table of credential sets and checks the verdict for each. Every
 * row gives its times as offsets in seconds from one fixed instant. For each row the test builds a
 * store summary of the set, an optional failed renewal record and the time new tokens last
 * arrived, then passes them with a Judgement holding now, margin and grace. It checks the state,
 * whether a person is needed, that problem text exists exactly when one is, the number of
 * warnings, and the retry window that only an in-doubt Xero set gets.
 */
#include "skills/renewal/sethealth.h"

#include <QTest>

#include <optional>

using skills::CredentialStore;
using skills::RenewalCause;
using skills::SetHealth;

// Registered so SetHealth::State can be a QTest column and a QFETCH target.
Q_DECLARE_METATYPE(SetHealth::State)

namespace {

// Every time in the table is an offset from this instant, and the Judgement gets it as now, so the
// verdicts do not depend on the wall clock.
const QDateTime kNow(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 3600;
constexpr qint64 kDay = 86400;
// Because -1 marks absence, a real offset of exactly one second back cannot be written in the
// columns that use it.
constexpr qint64 kNone = -1; // column value: no such time

/*! A set's last renewal: \a cause failed \a renewedAgo seconds ago, failing
 *  since \a failingAgo seconds ago (kNone: the failing was ended). */
struct Failure
{
    RenewalCause cause = RenewalCause::Temporary;
    qint64 renewedAgo = 0;
    // kNone leaves the record's failingSince invalid; any other value is subtracted from the fixed
    // instant.
    qint64 failingAgo = 0;
};

} // namespace

// Registered so the failure column can hold an empty optional, meaning the set has no renewal
// record at all.
Q_DECLARE_METATYPE(std::optional<Failure>)

// The judgement status and renew share: which sets need a person now, and
// which only wait for the next renewal.
class tst_SetHealth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void judgesByCauseAndTime_data();
    void judgesByCauseAndTime();
};

// Every row must stream its values in exactly the order the columns are added below.
void tst_SetHealth::judgesByCauseAndTime_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<qint64>("expiresIn"); // seconds from now; kNone: no readable expiry
    QTest::addColumn<bool>("refreshToken");
    QTest::addColumn<std::optional<Failure>>("failure");
    QTest::addColumn<qint64>("tokenAgo"); // when new refresh tokens last arrived; kNone: unknown
    // Handed over as marginSeconds; the row with a two-hour margin expects a token still valid for
    // twenty minutes to need a person, as an expired one past grace would.
    QTest::addColumn<qint64>("margin");
    // Handed over as graceSeconds, the wait after the later of expiry and first failure before an
    // outage needs a person.
    QTest::addColumn<qint64>("grace");
    QTest::addColumn<SetHealth::State>("state");
    QTest::addColumn<bool>("needsPerson");
    QTest::addColumn<int>("warnings");

    using State = SetHealth::State;
    const std::optional<Failure> none;
    // Wraps a failed renewal in an optional so a row can pass it where none would otherwise go.
    const auto failed = [](RenewalCause cause, qint64 renewedAgo, qint64 failingAgo) {
        return std::optional<Failure>(Failure{cause, renewedAgo, failingAgo});
    };
    // The service name changes the verdict: only xero rows get a retry window or a note on an old
    // refresh token.
    const QString xero = QStringLiteral("xero");
    const QString deputy = QStringLiteral("deputy");

    QTest::addRow("valid") << xero << 2 * kHour << true << none << kNone << 0ll << kHour << State::Ok << false << 0;
    QTest::addRow("expired, renewable") << deputy << -kMinute << true << none << kNone << 0ll << kHour
                                        << State::Expiring << false << 0;
    // Past expiry with no refresh token there is nothing to renew with: CannotRenew, and a person
    // is needed.
    QTest::addRow("expired, no refresh token")
        << deputy << -kMinute << false << none << kNone << 0ll << kHour << State::CannotRenew << true << 0;
    // Tokens dropped with their app (or a dead grant) leave a set to connect
    // again; the setups' app credentials are never a connection.
    QTest::addRow("not connected, reconnect standing")
        << deputy << kNone << false << failed(RenewalCause::NeedsReconnect, kHour, kHour) << kNone << 0ll << kHour
        << State::NeedsReconnect << true << 0;
    QTest::addRow("not connected, reconnect ended")
        << deputy << kNone << false << failed(RenewalCause::NeedsReconnect, kHour, kNone) << kNone << 0ll << kHour
        << State::NotConnected << false << 0;
    QTest::addRow("not connected, temporary failure")
        << xero << kNone << false << failed(RenewalCause::Temporary, kDay, kDay) << kNone << 0ll << kHour
        << State::NotConnected << false << 0;
    // Same record as the standing reconnect row, yet the quickbooks set is judged NotConnected
    // with nobody needed.
    QTest::addRow("app credentials, reconnect recorded")
        << QStringLiteral("quickbooks") << kNone << false << failed(RenewalCause::NeedsReconnect, kHour, kHour) << kNone
        << 0ll << kHour << State::NotConnected << false << 0;

    // A dead grant or refused app needs a person at once, token valid or not.
    QTest::addRow("needs reconnect") << xero << 2 * kHour << true << failed(RenewalCause::NeedsReconnect, 60, 60)
                                     << kNone << 0ll << kHour << State::NeedsReconnect << true << 0;
    QTest::addRow("app credentials refused")
        << deputy << 2 * kHour << true << failed(RenewalCause::AppCredentialsRefused, 60, 60) << kNone << 0ll << kHour
        << State::AppCredentialsRefused << true << 0;
    // ...until new tokens arrive, from a sign-in or any other writer.
    QTest::addRow("needs reconnect, reconnected since")
        << xero << 2 * kHour << true << failed(RenewalCause::NeedsReconnect, kHour, kHour) << 10 * kMinute << 0ll
        << kHour << State::Ok << false << 0;
    QTest::addRow("needs reconnect, failing ended")
        << xero << 2 * kHour << true << failed(RenewalCause::NeedsReconnect, kHour, kNone) << kNone << 0ll << kHour
        << State::Ok << false << 0;
    // A failure newer than the last arrival of tokens still stands: tokens came an hour ago, the
    // refusal a minute ago.
    QTest::addRow("needs reconnect after the last new token")
        << xero << 2 * kHour << true << failed(RenewalCause::NeedsReconnect, kMinute, kMinute) << kHour << 0ll << kHour
        << State::NeedsReconnect << true << 0;

    // An outage needs nobody while the token works, nor for the grace after
    // the later of its expiry and the first failure.
    QTest::addRow("temporary, token still valid")
        << xero << 2 * kHour << true << failed(RenewalCause::Temporary, 60, 5 * kHour) << kNone << 0ll << kHour
        << State::Retrying << false << 0;
    // Grace runs from the later of expiry (30 minutes ago) and first failure (3 hours ago); 30
    // minutes ago plus one hour is still ahead, so nobody is needed.
    QTest::addRow("temporary, expired within grace")
        << xero << -30 * kMinute << true << failed(RenewalCause::Temporary, 60, 3 * kHour) << kNone << 0ll << kHour
        << State::Retrying << false << 0;
    // Expired 2 hours ago, after the failing began; adding the one-hour grace gives an hour ago,
    // so a person is needed while the state stays Retrying.
    QTest::addRow("temporary, expired past grace")
        << xero << -2 * kHour << true << failed(RenewalCause::Temporary, 60, 3 * kHour) << kNone << 0ll << kHour
        << State::Retrying << true << 0;
    // Failing began 30 minutes ago, after the expiry 3 hours ago, so grace ends 30 minutes from
    // now.
    QTest::addRow("temporary, failing began after expiry")
        << xero << -3 * kHour << true << failed(RenewalCause::Temporary, 60, 30 * kMinute) << kNone << 0ll << kHour
        << State::Retrying << false << 0;
    // Same times as the within-grace row, but a ten-minute grace ended 20 minutes ago.
    QTest::addRow("temporary, shorter grace")
        << xero << -30 * kMinute << true << failed(RenewalCause::Temporary, 60, 3 * kHour) << kNone << 0ll
        << 10 * kMinute << State::Retrying << true << 0;
    QTest::addRow("temporary, --within widens expired")
        << xero << 20 * kMinute << true << failed(RenewalCause::Temporary, 60, 3 * kHour) << kNone << 2 * kHour << kHour
        << State::Retrying << true << 0;
    // With no readable expiry only the failing start counts: 2 hours ago plus an hour of grace has
    // passed.
    QTest::addRow("temporary, expiry unknown, past grace")
        << deputy << kNone << true << failed(RenewalCause::Temporary, 60, 2 * kHour) << kNone << 0ll << kHour
        << State::Retrying << true << 0;
    // A record whose failing was ended no longer holds, so the expired set is judged Expiring as
    // if nothing failed.
    QTest::addRow("temporary, ended by a live check")
        << deputy << -2 * kHour << true << failed(RenewalCause::Temporary, 60, kNone) << kNone << 0ll << kHour
        << State::Expiring << false << 0;

    // A lost answer waits like an outage; for Xero only while the old
    // refresh token is still taken.
    QTest::addRow("in doubt, deputy") << deputy << -2 * kHour << true
                                      << failed(RenewalCause::InDoubt, 50 * kMinute, 50 * kMinute) << kNone << 0ll
                                      << kHour << State::InDoubt << false << 0;
    // The Xero window ends 30 minutes after the attempt, as the test checks at its end: tried 10
    // minutes ago leaves 20 minutes, tried 40 minutes ago ran out 10 minutes ago.
    QTest::addRow("in doubt, xero within its window")
        << xero << kHour << true << failed(RenewalCause::InDoubt, 10 * kMinute, 10 * kMinute) << kNone << 0ll << kHour
        << State::InDoubt << false << 0;
    QTest::addRow("in doubt, xero window ran out")
        << xero << kHour << true << failed(RenewalCause::InDoubt, 40 * kMinute, 40 * kMinute) << kNone << 0ll << kHour
        << State::InDoubt << true << 0;

    // Xero drops a refresh token left unused for 60 days: a note, no alarm.
    QTest::addRow("xero refresh token 51 days old")
        << xero << kHour << true << none << 51 * kDay << 0ll << kHour << State::Ok << false << 1;
    // The note appears somewhere between 49 and 51 days; no deputy row gets one, even at 80 days.
    QTest::addRow("xero refresh token 49 days old")
        << xero << kHour << true << none << 49 * kDay << 0ll << kHour << State::Ok << false << 0;
    QTest::addRow("deputy refresh token 80 days old")
        << deputy << kHour << true << none << 80 * kDay << 0ll << kHour << State::Ok << false << 0;
}

void tst_SetHealth::judgesByCauseAndTime()
{
    QFETCH(QString, service);
    QFETCH(qint64, expiresIn);
    QFETCH(bool, refreshToken);
    QFETCH(std::optional<Failure>, failure);
    QFETCH(qint64, tokenAgo);
    QFETCH(qint64, margin);
    QFETCH(qint64, grace);
    QFETCH(SetHealth::State, state);
    QFETCH(bool, needsPerson);
    QFETCH(int, warnings);

    CredentialStore::SetSummary set;
    set.client = QStringLiteral("Acme");
    set.service = service;
    set.clientId = QStringLiteral("fake-client-id");
    // A set with neither a readable expiry nor a refresh token is modelled as holding no tokens at
    // all, which the not-connected rows rely on.
    set.hasAccessToken = expiresIn != kNone || refreshToken;
    set.hasRefreshToken = refreshToken;
    // The expiry is written as ISO text, the form the summary carries it in.
    if (expiresIn != kNone)
        set.expiresAt = kNow.addSecs(expiresIn).toString(Qt::ISODate);

    std::optional<CredentialStore::RenewalRecord> record;
    if (failure) {
        record.emplace();
        record->client = set.client;
        record->service = service;
        record->ok = false;
        record->cause = failure->cause;
        // A fixed message, so the check below can look for it in the problem text.
        record->message = QStringLiteral("the service said no");
        record->renewedAt = kNow.addSecs(-failure->renewedAgo);
        // Left invalid for rows whose failing was ended.
        if (failure->failingAgo != kNone)
            record->failingSince = kNow.addSecs(-failure->failingAgo);
    }
    // An invalid QDateTime tells SetHealth the arrival time of new tokens is unknown.
    const QDateTime tokenAt = tokenAgo == kNone ? QDateTime() : kNow.addSecs(-tokenAgo);

    SetHealth::Judgement judgement;
    judgement.now = kNow;
    judgement.marginSeconds = margin;
    judgement.graceSeconds = grace;
    const SetHealth health = SetHealth::of(set, record, tokenAt, judgement);
    QCOMPARE(health.state, state);
    QCOMPARE(health.needsPerson(), needsPerson);
    // The problem text must be empty exactly when nobody needs to act.
    QCOMPARE(health.problem().isEmpty(), !needsPerson);
    // Only a failure that still stands has to be quoted in the problem text.
    if (needsPerson && record && health.failureStands())
        QVERIFY2(health.problem().contains(record->message), qPrintable(health.problem()));
    QCOMPARE(health.warnings.size(), warnings);
    // A retry window exists for in-doubt Xero sets and for no other row in the table.
    QCOMPARE(health.retryWindowEndsAt.isValid(),
             state == SetHealth::State::InDoubt && service == QLatin1String("xero"));
    if (health.retryWindowEndsAt.isValid())
        QCOMPARE(health.retryWindowEndsAt, record->renewedAt.addSecs(30 * kMinute));
}

QTEST_GUILESS_MAIN(tst_SetHealth)
#include "tst_sethealth.moc"
