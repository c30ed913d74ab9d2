/*
 * Checks that CredentialStore::findClient returns the same client as a plain first-match scan over
 * clients(). The names are chosen to stress case folding: mixed case, a sharp s against a doubled
 * S, accented capitals, a character outside the Basic Multilingual Plane, a private-use character,
 * and Greek sigma forms. Every query is tried both case-sensitively and case-insensitively. The
 * comparison is repeated after the store's own writes, after a reload from the file, and after
 * removals plus an insert of another case variant, so the lookup must stay in step with the list
 * through each kind of change.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/temporarystore.h"

#include <QTest>

using skills::ClientProfile;
using skills::CredentialStore;

namespace {

// What findClient() has always meant: the first client in list order whose
// name compares equal.
const ClientProfile *walk(const QList<ClientProfile> &clients, const QString &name, Qt::CaseSensitivity sensitivity)
{
    // The result points into the caller's list, so it stays valid only while that list lives;
    // compareAll keeps its copy alive for the whole stage.
    for (const ClientProfile &profile : clients) {
        if (profile.name.compare(name, sensitivity) == 0)
            return &profile;
    }
    return nullptr;
}

QString nameOf(const ClientProfile *profile)
{
    // Mapping a miss to a placeholder lets hits and misses be compared as strings and named in the
    // failure message; no seeded name equals the placeholder, so a miss cannot pass for a hit.
    return profile ? profile->name : QStringLiteral("(none)");
}

} // namespace

// Looking a client up by name finds, in logarithmic time, the client the walk
// through the list would find, and keeps doing so as writes change the list.
class tst_ClientLookup : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void findsWhatTheWalkFinds();
};

void tst_ClientLookup::findsWhatTheWalkFinds()
{
    TemporaryStore temporary;
    QVERIFY2(temporary.isOpen(), qPrintable(temporary.error()));
    CredentialStore *store = temporary.store();
    const QStringList names{
        QStringLiteral("acme"),           QStringLiteral("Acme"),    QStringLiteral("ACME Ltd"),
        QStringLiteral("Straße"),         QStringLiteral("STRASSE"), QStringLiteral("émile"),
        QStringLiteral("Émile"),          QStringLiteral("zeta"),    QStringLiteral("\U0001F600 bakery"),
        QStringLiteral("\uE000 private"), QStringLiteral("ΣΊΣΥΦΟΣ"), QStringLiteral("σίσυφος")};
    // Queries are the seeded names plus case variants that match only case-insensitively, a name
    // that matches nothing, and a null string; the walk finds nothing for the null string because
    // no seeded name is empty.
    const QStringList queries = names
        + QStringList{QStringLiteral("ACME"),
                      QStringLiteral("acme ltd"),
                      QStringLiteral("strasse"),
                      QStringLiteral("ÉMILE"),
                      QStringLiteral("Σίσυφος"),
                      QStringLiteral("nobody"),
                      QString()};
    // One snapshot of clients() per stage, so every query is judged against the same list, and the
    // stage label tells which kind of change broke agreement.
    const auto compareAll = [&](const char *stage) {
        const QList<ClientProfile> clients = store->clients();
        for (const QString &query : queries) {
            for (Qt::CaseSensitivity sensitivity : {Qt::CaseSensitive, Qt::CaseInsensitive}) {
                // When two names differ only in case, such as acme and Acme, a case-insensitive
                // query matches both, so findClient must return whichever one comes first in
                // clients(), exactly as the walk does.
                const QString expected = nameOf(walk(clients, query, sensitivity));
                const QString found = nameOf(store->findClient(query, sensitivity));
                QVERIFY2(found == expected,
                         qPrintable(QStringLiteral("%1: \"%2\" (%3) found %4, the walk %5")
                                        .arg(QLatin1String(stage), query)
                                        .arg(sensitivity == Qt::CaseSensitive ? QStringLiteral("exact")
                                                                              : QStringLiteral("any case"))
                                        .arg(found, expected)));
            }
        }
    };

    // Each name gets one service set, which is enough for it to appear as a client in the list.
    for (const QString &name : names)
        temporary.seed(name, {{QStringLiteral("xero"), testdata::credential(QStringLiteral("lookup"))}});
    compareAll("after own writes");
    QString error;
    // After the reload, the list and the lookup are checked as built from the file rather than
    // from the store's own writes.
    QVERIFY2(store->reload(&error), qPrintable(error));
    compareAll("after a reload");
    // Removing Acme leaves its other case variants, and AcMe is then added, so case-insensitive
    // queries for that name again have several candidates in a changed list.
    QVERIFY2(store->removeClient(QStringLiteral("Acme"), &error), qPrintable(error));
    QVERIFY2(store->removeClient(QStringLiteral("\U0001F600 bakery"), &error), qPrintable(error));
    temporary.seed(QStringLiteral("AcMe"), {{QStringLiteral("xero"), testdata::credential(QStringLiteral("again"))}});
    compareAll("after removals and an insert");
}

QTEST_GUILESS_MAIN(tst_ClientLookup)
#include "tst_clientlookup.moc"
