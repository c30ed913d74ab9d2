/*
 * Checks how ClientHealth::of turns a client's sets and the renewal records kept beside them into
 * one verdict. Each row describes its sets as Set values with times relative to the fixed kNow;
 * clientOf builds the ClientProfile and Records from them, and judgement() supplies the same now
 * with ClientHealth's own margin and grace. judgesRecords reads the worst set's state, the
 * attention flag, the summary text and the explanation. sameInputsFollowRecords builds a verdict
 * first, then changes one input, and asks sameInputs whether the verdict still matches.
 */
#include "skills/renewal/clienthealth.h"

#include <QTest>

#include <optional>

using skills::ClientHealth;
using skills::ClientProfile;
using skills::RenewalCause;
using skills::RenewalRecord;
using skills::ServiceCredential;
using skills::SetHealth;

namespace {

// Every expiry, renewal, failure and token time is an offset from this instant, and judgement()
// uses it as now, so the verdicts do not depend on the wall clock.
const QDateTime kNow(QDate(2026, 6, 1), QTime(12, 0), Qt::UTC);
constexpr qint64 kMinute = 60;
constexpr qint64 kHour = 3600;
constexpr qint64 kNone = -1; // no such time

const QString kDeputy = QStringLiteral("deputy");
const QString kXero = QStringLiteral("xero");

/*! One set of the client and what is kept beside it. */
struct Set
{
    QString service;
    qint64 expiresIn = 2 * kHour;      // kNone: not connected (no tokens at all)
    std::optional<RenewalCause> cause; // the last renewal's; none recorded when empty
    // Used only when a cause is set; with the default, the recorded renewal is ten minutes before
    // kNow.
    qint64 renewedAgo = 10 * kMinute;
    qint64 failingAgo = 10 * kMinute;
    qint64 tokenAgo = kNone; // when a new refresh token last arrived
};

/*! A connected set of \a service, expiring in \a expiresIn seconds (kNone:
 *  not connected), with no records. */
Set setOf(const QString &service, qint64 expiresIn = 2 * kHour)
{
    // Starts from Set's defaults: no cause, so no renewal record, and no token receipt.
    Set set;
    set.service = service;
    set.expiresIn = expiresIn;
    return set;
}

/*! A set whose last renewal ended with \a cause, failing since
 *  \a failingAgo seconds when it failed. */
Set lastEnded(const QString &service, RenewalCause cause, qint64 expiresIn = 2 * kHour,
              qint64 failingAgo = 10 * kMinute)
{
    Set set = setOf(service, expiresIn);
    set.cause = cause;
    set.failingAgo = failingAgo;
    return set;
}

struct Client
{
    ClientProfile profile;
    ClientHealth::Records records;
};

// Turns each Set into a credential in the profile, plus a last-renewal record and a refresh-token
// time when the Set asks for them; all of these are keyed by the set's service name.
Client clientOf(const QList<Set> &sets)
{
    Client client;
    client.profile.name = QStringLiteral("Acme");
    for (const Set &set : sets) {
        ServiceCredential credential;
        credential.clientId = QStringLiteral("fake-client-id");
        // A set that is not connected still gets a credential holding only the client ID, so it
        // remains one of the profile's services and is judged with the rest.
        if (set.expiresIn != kNone) {
            credential.accessToken = QStringLiteral("fake-access-token");
            credential.refreshToken = QStringLiteral("fake-refresh-token");
            // A negative expiresIn gives an expiry in the past: -10 * kMinute is ten minutes
            // before kNow, so that token has already expired.
            credential.expiresAt = kNow.addSecs(set.expiresIn).toString(Qt::ISODate);
        }
        client.profile.services.insert(set.service, credential);
        if (set.cause) {
            RenewalRecord record;
            record.client = client.profile.name;
            record.service = set.service;
            record.cause = *set.cause;
            // Only a Renewed cause counts as success; every other cause also gets a failingSince
            // time and a message, and the explanation must quote that message.
            record.ok = *set.cause == RenewalCause::Renewed;
            record.renewedAt = kNow.addSecs(-set.renewedAgo);
            if (!record.ok) {
                record.failingSince = kNow.addSecs(-set.failingAgo);
                record.message = QStringLiteral("refused by the stand-in");
            }
            client.records.lastRenewals.insert(set.service, record);
        }
        // The time a new refresh token arrived; a receipt newer than a recorded failure is what
        // ends that failure.
        if (set.tokenAgo != kNone)
            client.records.refreshTokenTimes.insert(set.service, kNow.addSecs(-set.tokenAgo));
    }
    return client;
}

// A window's judgement, without the environment's Xero client ID.
SetHealth::Judgement judgement()
{
    SetHealth::Judgement judgement;
    judgement.now = kNow;
    // Taken from ClientHealth's own constants, so the rows keep working if the window's margin or
    // grace changes.
    judgement.marginSeconds = ClientHealth::kWindowMarginSeconds;
    judgement.graceSeconds = ClientHealth::kWindowGraceSeconds;
    judgement.xeroClientId = QStringLiteral("fake-xero-client-id");
    return judgement;
}

} // namespace

// QTest::addColumn and QFETCH need these types registered as metatypes.
Q_DECLARE_METATYPE(QList<Set>)
Q_DECLARE_METATYPE(SetHealth::State)

// A client's verdict in a list of clients comes from its sets and the records
// kept beside them, handed over as values: the right record reaches the right
// set, and the worst set speaks for the client.
class tst_ClientHealth : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void judgesRecords_data();
    void judgesRecords();
    void sameInputsFollowRecords_data();
    void sameInputsFollowRecords();
};

void tst_ClientHealth::judgesRecords_data()
{
    QTest::addColumn<QList<Set>>("sets");
    QTest::addColumn<SetHealth::State>("state");
    QTest::addColumn<bool>("attention");
    QTest::addColumn<QString>("text");

    using State = SetHealth::State;
    QTest::addRow("renewed") << QList<Set>{lastEnded(kXero, RenewalCause::Renewed)} << State::Ok << false
                             << QStringLiteral("ok");
    QTest::addRow("needs reconnect") << QList<Set>{lastEnded(kXero, RenewalCause::NeedsReconnect)}
                                     << State::NeedsReconnect << true << QStringLiteral("needs reconnect (xero)");
    QTest::addRow("app credentials refused")
        << QList<Set>{lastEnded(kDeputy, RenewalCause::AppCredentialsRefused)} << State::AppCredentialsRefused << true
        << QStringLiteral("app credentials refused (deputy)");
    // The two Temporary rows differ only in how long ago the token expired: 10 minutes before kNow
    // stays quiet, 2 hours before kNow needs attention. That age alone moves the set past the
    // grace.
    QTest::addRow("temporary, within grace")
        << QList<Set>{lastEnded(kDeputy, RenewalCause::Temporary, -10 * kMinute, 3 * kHour)} << State::Retrying << false
        << QStringLiteral("retrying (deputy)");
    QTest::addRow("temporary, after grace")
        << QList<Set>{lastEnded(kDeputy, RenewalCause::Temporary, -2 * kHour, 3 * kHour)} << State::Retrying << true
        << QStringLiteral("retrying, needs attention (deputy)");
    QTest::addRow("in doubt") << QList<Set>{lastEnded(kDeputy, RenewalCause::InDoubt, -10 * kMinute, 20 * kMinute)}
                              << State::InDoubt << false << QStringLiteral("in doubt (deputy)");
    QTest::addRow("in doubt, after grace")
        << QList<Set>{lastEnded(kDeputy, RenewalCause::InDoubt, -2 * kHour, 3 * kHour)} << State::InDoubt << true
        << QStringLiteral("in doubt, needs attention (deputy)");
    // A set with no tokens at all is reported but needs no attention, so it has no explanation
    // either.
    QTest::addRow("not connected") << QList<Set>{setOf(kDeputy, kNone)} << State::NotConnected << false
                                   << QStringLiteral("not connected (deputy)");

    // The receipt handed over ends a failure recorded before it.
    Set reconnected = lastEnded(kXero, RenewalCause::NeedsReconnect);
    // The failure was recorded an hour before kNow and the new refresh token arrived 10 minutes
    // before kNow, so the receipt is the later of the two.
    reconnected.renewedAgo = reconnected.failingAgo = kHour;
    reconnected.tokenAgo = 10 * kMinute;
    QTest::addRow("reconnected since the failure")
        << QList<Set>{reconnected} << State::Ok << false << QStringLiteral("ok");

    // Each set is judged with its own records, and the worst one speaks.
    QTest::addRow("the failing set speaks")
        << QList<Set>{lastEnded(kDeputy, RenewalCause::Renewed), lastEnded(kXero, RenewalCause::NeedsReconnect)}
        << State::NeedsReconnect << true << QStringLiteral("needs reconnect (xero)");
    // A state a person must act on outranks a retry, even when the retry is listed first.
    QTest::addRow("a person before a retry")
        << QList<Set>{lastEnded(kDeputy, RenewalCause::Temporary, -10 * kMinute, 3 * kHour),
                      lastEnded(kXero, RenewalCause::AppCredentialsRefused)}
        << State::AppCredentialsRefused << true << QStringLiteral("app credentials refused (xero)");
    // With one set not connected and one renewed, the verdict is Ok, so a missing connection never
    // outranks a working set.
    QTest::addRow("a set not connected does not speak for the rest")
        << QList<Set>{setOf(kDeputy, kNone), lastEnded(kXero, RenewalCause::Renewed)} << State::Ok << false
        << QStringLiteral("ok");
}

void tst_ClientHealth::judgesRecords()
{
    QFETCH(QList<Set>, sets);
    QFETCH(SetHealth::State, state);
    QFETCH(bool, attention);
    QFETCH(QString, text);

    const Client client = clientOf(sets);
    const ClientHealth health = ClientHealth::of(client.profile, client.records, judgement());
    // There is one SetHealth for each set, including those that are not connected.
    QCOMPARE(health.sets.size(), sets.size());
    QVERIFY(health.worst());
    QCOMPARE(health.worst()->state, state);
    QCOMPARE(health.needsAttention(), attention);
    QCOMPARE(health.text(), text);
    // A person is told why, in the words the record kept.
    QCOMPARE(health.explanation().isEmpty(), !attention);
    if (attention)
        QVERIFY2(health.explanation().contains(QStringLiteral("refused by the stand-in")),
                 qPrintable(health.explanation()));
}

void tst_ClientHealth::sameInputsFollowRecords_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<bool>("same");

    // With no change, the same profile and records must still count as the same inputs.
    QTest::addRow("nothing") << QString() << true;
    QTest::addRow("a set's first record") << QStringLiteral("record") << false;
    QTest::addRow("a record's message") << QStringLiteral("message") << false;
    QTest::addRow("a new refresh token") << QStringLiteral("receipt") << false;
    QTest::addRow("another set") << QStringLiteral("set") << false;
    // A record for a service the profile lacks must not change the inputs.
    QTest::addRow("a record of a set the client lacks") << QStringLiteral("stray") << true;
}

void tst_ClientHealth::sameInputsFollowRecords()
{
    QFETCH(QString, change);
    QFETCH(bool, same);

    Set deputy = setOf(kDeputy);
    Set xero = setOf(kXero);
    xero.cause = RenewalCause::Temporary;
    // The baseline: deputy has no record, and xero's last renewal was Temporary.
    Client client = clientOf({deputy, xero});
    // Computed before any change, so sameInputs compares the changed inputs against this baseline.
    const ClientHealth health = ClientHealth::of(client.profile, client.records, judgement());

    if (change == QLatin1String("record")) {
        deputy.cause = RenewalCause::Renewed;
        client = clientOf({deputy, xero});
    } else if (change == QLatin1String("message")) {
        // operator[] on a key that already exists edits only the message of xero's record and
        // leaves everything else as it was.
        client.records.lastRenewals[kXero].message = QStringLiteral("another answer");
    } else if (change == QLatin1String("receipt")) {
        // Adds a refresh-token time for xero one minute before kNow; xero had none before.
        xero.tokenAgo = kMinute;
        client = clientOf({deputy, xero});
    } else if (change == QLatin1String("set")) {
        client = clientOf({deputy, xero, setOf(QStringLiteral("qbo"))});
    } else if (change == QLatin1String("stray")) {
        // A copy of xero's record, filed under qbo, a service the client does not have.
        RenewalRecord stray = client.records.lastRenewals.value(kXero);
        stray.service = QStringLiteral("qbo");
        client.records.lastRenewals.insert(stray.service, stray);
    }
    QCOMPARE(health.sameInputs(client.profile, client.records), same);
}

// Runs under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_ClientHealth)
#include "tst_clienthealth.moc"
