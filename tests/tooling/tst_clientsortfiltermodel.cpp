/*
 * Tests a proxy that sorts and filters the client list model, using a temporary credential store
 * that init opens fresh for each test and cleanup drops. Clients reach the store by merging one
 * service credential under a name. The list model reads the store, and the proxy on top of it is
 * read row by row through nameAt and the name column. The data-driven case pins the sort order and
 * how the filter treats case, accents and blanks. The other cases change the store or the filter
 * afterwards and count the proxy's signals, to prove the list updates row by row and is never
 * reset.
 */
#include "tooling/clientlistmodel.h"
#include "tooling/clientsortfiltermodel.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/temporarystore.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using tooling::ClientListModel;
using tooling::ClientSortFilterModel;

// The windows' lists through their model alone: the order and the filter,
// and both kept while the store changes underneath. The windows' own tests
// show the same model behind a filter field.
class tst_ClientSortFilterModel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void shown_data();
    void shown();
    void followsTheStore();
    void sameFilterKeepsTheRows();
    void requiredService();

private:
    void add(const QString &name, const QString &service = QStringLiteral("xero"));
    static QStringList shownNames(const ClientSortFilterModel &model);

    // Owns one test's store. init replaces it and cleanup releases it, so no client is carried
    // from one test into the next.
    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_ClientSortFilterModel::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    // A store that fails to open stops the test at once, with the store's own error text as the
    // failure message.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_ClientSortFilterModel::cleanup()
{
    m_temp.reset();
}

void tst_ClientSortFilterModel::add(const QString &name, const QString &service)
{
    QString error;
    // Merging adds the name if it is new, or adds the service to a client that already exists.
    // requiredService depends on the second case when it gives Alpha a qbo set beside its xero
    // set. A failure here is recorded but only returns from this helper.
    QVERIFY2(m_temp->store()->mergeServices(name, {{service, testdata::credential(QStringLiteral("fake-id"))}}, &error),
             qPrintable(error));
}

// Reads each row through nameAt, then checks that the name column's display data says the same. On
// a mismatch the name gets a marker suffix, so the caller's QCOMPARE fails and shows which row
// disagreed.
QStringList tst_ClientSortFilterModel::shownNames(const ClientSortFilterModel &model)
{
    QStringList names;
    for (int row = 0; row < model.rowCount(); ++row) {
        names << model.nameAt(row);
        // What a view shows is the same name.
        if (model.index(row, ClientListModel::NameColumn).data().toString() != names.last())
            names.last() += QStringLiteral(" (shown otherwise)");
    }
    return names;
}

void tst_ClientSortFilterModel::shown_data()
{
    // Each row gives names in the order they are stored, a filter text, and the names the proxy
    // must show, in the order it must show them.
    QTest::addColumn<QStringList>("stored"); // in the store's order
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown");

    // The expected order below shows three things. Client 9 comes before Client 10, so numbers
    // inside names compare by value. Ärzte Müller follows Arzt, so the umlaut sorts with its plain
    // letter. Lower-case beta sits among the capitals.
    const QStringList people{QStringLiteral("Zürich AG"),    QStringLiteral("Client 10"), QStringLiteral("beta"),
                             QStringLiteral("Ärzte Müller"), QStringLiteral("Client 9"),  QStringLiteral("Arzt")};
    QTest::addRow("as people read them") << people << QString()
                                         << QStringList{QStringLiteral("Arzt"),      QStringLiteral("Ärzte Müller"),
                                                        QStringLiteral("beta"),      QStringLiteral("Client 9"),
                                                        QStringLiteral("Client 10"), QStringLiteral("Zürich AG")};
    QTest::addRow("a filter keeps the order")
        << people << QStringLiteral("CLIENT") << QStringList{QStringLiteral("Client 9"), QStringLiteral("Client 10")};
    // The filter 1 keeps Client 10 and drops Client 9, so a digit matches as a substring anywhere
    // in the name, not as a whole number.
    QTest::addRow("digits anywhere") << people << QStringLiteral("1") << QStringList{QStringLiteral("Client 10")};
    // Upper-case ÄRZ matches both plain Arzt and accented Ärzte Müller, so the filter ignores case
    // and accents in both directions.
    QTest::addRow("accents aside, both ways")
        << people << QStringLiteral("ÄRZ") << QStringList{QStringLiteral("Arzt"), QStringLiteral("Ärzte Müller")};
    // Names equal but for letter case are two clients, always in one order.
    const QStringList twins{QStringLiteral("acme"), QStringLiteral("ACME"), QStringLiteral("Acme")};
    // The twins are stored as acme, ACME, Acme but always come out ACME, Acme, acme. This fixed
    // tiebreak applies where the case-blind compare finds the names equal.
    QTest::addRow("case twins") << twins << QString()
                                << QStringList{QStringLiteral("ACME"), QStringLiteral("Acme"), QStringLiteral("acme")};
    QTest::addRow("case twins filtered") << twins << QStringLiteral("cm")
                                         << QStringList{QStringLiteral("ACME"), QStringLiteral("Acme"),
                                                        QStringLiteral("acme")};
    // Folded, not lower-cased: letters without a one-to-one case meet.
    QTest::addRow("final sigma") << QStringList{QStringLiteral("Οδυσσεύς Ταβέρνα"), QStringLiteral("Σοφία")}
                                 << QStringLiteral("ΟΔΥΣΣΕΥΣ") << QStringList{QStringLiteral("Οδυσσεύς Ταβέρνα")};
    // The single ligature character in the first name must match the three-letter filter, while
    // Offset, which has only ff, must not.
    QTest::addRow("ligature") << QStringList{QStringLiteral("O\uFB03ce Supplies"), QStringLiteral("Offset")}
                              << QStringLiteral("ffi") << QStringList{QStringLiteral("O\uFB03ce Supplies")};
    // A filter of blanks alone counts as no filter, so all three twins show. shown() then expects
    // filtering() to be false, because it compares against the trimmed text.
    QTest::addRow("blanks only") << twins << QStringLiteral("   ")
                                 << QStringList{QStringLiteral("ACME"), QStringLiteral("Acme"), QStringLiteral("acme")};
}

void tst_ClientSortFilterModel::shown()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);

    for (const QString &name : std::as_const(stored))
        add(name);
    // The store is filled before the models are built, so this case covers the first load. The
    // later cases cover changes made after construction.
    ClientListModel clients(m_temp->store());
    ClientSortFilterModel model(&clients);
    model.setFilterText(filter);
    QCOMPARE(shownNames(model), shown);
    QCOMPARE(model.filtering(), !filter.trimmed().isEmpty());
    // rowOf must agree with the shown list. It is non-negative exactly for the shown names, and
    // nameAt on that row gives back the same name.
    for (const QString &name : std::as_const(stored)) {
        const int row = model.rowOf(name);
        QCOMPARE(row >= 0, shown.contains(name));
        if (row >= 0)
            QCOMPARE(model.nameAt(row), name);
    }
}

void tst_ClientSortFilterModel::followsTheStore()
{
    for (const QString &name : {QStringLiteral("Delta Bakery"), QStringLiteral("Alpha Bakery"), QStringLiteral("Zeta")})
        add(name);
    ClientListModel clients(m_temp->store());
    ClientSortFilterModel model(&clients);
    model.setFilterText(QStringLiteral("bakery"));
    QCOMPARE(shownNames(model), (QStringList{QStringLiteral("Alpha Bakery"), QStringLiteral("Delta Bakery")}));

    // The spies are attached after the first filtered list is in place, so they count only the
    // changes that follow.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    // A new match takes its place in the order; one that does not match stays out.
    add(QStringLiteral("Bakery Beta"));
    add(QStringLiteral("Yankee"));
    QCOMPARE(
        shownNames(model),
        (QStringList{QStringLiteral("Alpha Bakery"), QStringLiteral("Bakery Beta"), QStringLiteral("Delta Bakery")}));
    // There is exactly one insertion, for Bakery Beta. Yankee fails the filter and causes no proxy
    // signal.
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.rowOf(QStringLiteral("Yankee")), -1);
    // Yankee is still in the source model; only the proxy hides it.
    QVERIFY(clients.rowOf(QStringLiteral("Yankee")) >= 0);

    // A shown client's other change moves nothing; a removed one goes.
    QString error;
    // Giving a shown client a second service must leave the list unchanged. Removing Bakery Beta
    // must drop only its row.
    QVERIFY2(m_temp->store()->mergeServices(QStringLiteral("Alpha Bakery"),
                                            {{QStringLiteral("qbo"), testdata::credential(QStringLiteral("fake-2"))}},
                                            &error),
             qPrintable(error));
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Bakery Beta"), &error), qPrintable(error));
    QCOMPARE(shownNames(model), (QStringList{QStringLiteral("Alpha Bakery"), QStringLiteral("Delta Bakery")}));

    // A change another program made reaches the list on reload, in order.
    TemporaryStore::seedFile(
        m_temp->path(),
        {skills::ClientProfile{QStringLiteral("Café Bakery"),
                               {{QStringLiteral("xero"), testdata::credential(QStringLiteral("x"))}}}});
    // The file is rewritten behind the open store, and reload brings in Café Bakery. With its
    // accent ignored, it sorts between Alpha and Delta.
    QVERIFY2(m_temp->store()->reload(&error), qPrintable(error));
    QCOMPARE(
        shownNames(model),
        (QStringList{QStringLiteral("Alpha Bakery"), QStringLiteral("Café Bakery"), QStringLiteral("Delta Bakery")}));
    // Every change above, including the reload, reached the proxy without a single model reset.
    QCOMPARE(resets.count(), 0);

    // Clearing the filter brings back Yankee and Zeta, which the source model held all along.
    model.setFilterText(QString());
    QCOMPARE(shownNames(model),
             (QStringList{QStringLiteral("Alpha Bakery"), QStringLiteral("Café Bakery"), QStringLiteral("Delta Bakery"),
                          QStringLiteral("Yankee"), QStringLiteral("Zeta")}));
}

void tst_ClientSortFilterModel::sameFilterKeepsTheRows()
{
    for (const QString &name : {QStringLiteral("Beta"), QStringLiteral("Alpha"), QStringLiteral("Alphabet")})
        add(name);
    ClientListModel clients(m_temp->store());
    ClientSortFilterModel model(&clients);
    QVERIFY(!model.filtering());
    model.setFilterText(QStringLiteral("alpha"));
    QCOMPARE(shownNames(model), (QStringList{QStringLiteral("Alpha"), QStringLiteral("Alphabet")}));

    // Typing that changes nothing the filter compares does not redo the list.
    QSignalSpy removed(&model, &QAbstractItemModel::rowsRemoved);
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    QSignalSpy layout(&model, &QAbstractItemModel::layoutChanged);
    // " ALPHA " differs from "alpha" only in blanks and case, which the filter does not compare.
    // filterText still returns the text exactly as typed, but no row is removed, inserted or laid
    // out again.
    model.setFilterText(QStringLiteral(" ALPHA "));
    QCOMPARE(model.filterText(), QStringLiteral(" ALPHA "));
    QCOMPARE(removed.count() + inserted.count() + layout.count(), 0);

    // A narrower filter does change the rows: alphab keeps only Alphabet.
    model.setFilterText(QStringLiteral("alphab"));
    QCOMPARE(shownNames(model), QStringList{QStringLiteral("Alphabet")});
    model.setFilterText(QString());
    QVERIFY(!model.filtering());
    // Clearing the filter shows all three clients again.
    QCOMPARE(model.rowCount(), 3);
}

void tst_ClientSortFilterModel::requiredService()
{
    add(QStringLiteral("Beta"), QStringLiteral("qbo"));
    add(QStringLiteral("Alpha"), QStringLiteral("xero"));
    add(QStringLiteral("Gamma"), QStringLiteral("qbo"));
    ClientListModel clients(m_temp->store());
    // The required service is set on the source model, so the proxy only ever sees clients holding
    // a qbo set, before any text filter applies.
    clients.setRequiredService(QStringLiteral("qbo"));
    ClientSortFilterModel model(&clients);
    QCOMPARE(shownNames(model), (QStringList{QStringLiteral("Beta"), QStringLiteral("Gamma")}));

    // A client that gains the set joins, in its place.
    add(QStringLiteral("Alpha"), QStringLiteral("qbo"));
    // Alpha joins in sorted order once the merge gives it a qbo set.
    QCOMPARE(shownNames(model),
             (QStringList{QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    // Case-blind, a occurs in all three names.
    model.setFilterText(QStringLiteral("a"));
    QCOMPARE(shownNames(model),
             (QStringList{QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    // Only Gamma contains mm.
    model.setFilterText(QStringLiteral("mm"));
    QCOMPARE(shownNames(model), QStringList{QStringLiteral("Gamma")});
}

// Runs with only a core application object, since the models need no widgets.
QTEST_GUILESS_MAIN(tst_ClientSortFilterModel)
#include "tst_clientsortfiltermodel.moc"
