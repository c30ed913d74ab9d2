/*
 * Drives a CredentialSelector over a fresh temporary credential store for each test and reaches
 * its parts by object name: the client combo, the service combo, the filter field and the count
 * label. Each test seeds clients through addClient, builds the selector on the store, then changes
 * a combo, the store or the filter. It checks the listed texts, the selected client and service
 * keys, and the selectionChanged reports caught by QSignalSpy. Service combos show display names
 * while selectedService and the reports give stored keys, so expectations use both forms. Store
 * writes made after construction reach the selector through the store's signals; when those are
 * blocked, only rebuild() brings the lists up to date.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/temporarystore.h"
#include "tooling/credentialselector.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <memory>

using skills::ServiceCredential;
using tooling::CredentialSelector;

namespace {

// Collects each item's display text in row order, so a whole list is compared in one QCOMPARE; an
// empty combo gives an empty list.
QStringList items(const QComboBox *box)
{
    QStringList texts;
    for (int i = 0; i < box->count(); ++i)
        texts.append(box->itemText(i));
    return texts;
}

} // namespace

// QTest runs the private slots in declaration order, with init before and cleanup after each one;
// every *_data slot supplies the rows for the slot of the same name without the suffix.
class tst_CredentialSelector : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void emptyStoreLeavesBothListsEmpty();
    void listsClientsAndFirstClientsServices();
    void choosingAnotherClient_data();
    void choosingAnotherClient();
    void choosingAnotherServiceReportsCurrentClient();
    void caseTwinsListTheirOwnServices();
    void followsTheStoreRowByRow();
    void keepsTheChoiceWhileStored_data();
    void keepsTheChoiceWhileStored();
    void rebuildReadsTheStoreAgain();
    void filterNarrowsAndSorts();
    void findAndDownKeys();

private:
    void addClient(const QString &name, const QStringList &serviceKeys);
    // Looked up by object name rather than through a getter, so a child renamed inside the
    // selector makes these return null.
    QComboBox *clientList(CredentialSelector &selector) const
    {
        return selector.findChild<QComboBox *>(QStringLiteral("clientList"));
    }
    QComboBox *serviceList(CredentialSelector &selector) const
    {
        return selector.findChild<QComboBox *>(QStringLiteral("serviceList"));
    }

    // Recreated in init and dropped in cleanup, so every test function starts from an empty store
    // of its own.
    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_CredentialSelector::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    // Stops the test at once, with the store's own error text, when the temporary database could
    // not be opened.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_CredentialSelector::cleanup()
{
    // Destroys the store wrapper before the next init builds another one.
    m_temp.reset();
}

// Each key gets a credential whose only filled field is an id derived from the key, e.g. key qbo
// gives qbo-id. Later tests rely on a second call for an existing name replacing that client's
// sets: the drop xero row seeds Beta with qbo alone and expects xero gone.
void tst_CredentialSelector::addClient(const QString &name, const QStringList &serviceKeys)
{
    QMap<QString, ServiceCredential> services;
    for (const QString &key : serviceKeys) {
        ServiceCredential set;
        set.clientId = key + QStringLiteral("-id");
        services.insert(key, set);
    }
    m_temp->seed(name, services);
}

// With no clients, both choices are reported as empty strings rather than any placeholder.
void tst_CredentialSelector::emptyStoreLeavesBothListsEmpty()
{
    CredentialSelector selector(m_temp->store());
    QCOMPARE(clientList(selector)->count(), 0);
    QCOMPARE(serviceList(selector)->count(), 0);
    QCOMPARE(selector.selectedClient(), QString());
    QCOMPARE(selector.selectedService(), QString());
}

void tst_CredentialSelector::listsClientsAndFirstClientsServices()
{
    addClient(QStringLiteral("Acme"), {QStringLiteral("xero"), QStringLiteral("qbo")});
    addClient(QStringLiteral("Beta"), {QStringLiteral("deputy")});

    CredentialSelector selector(m_temp->store());
    QCOMPARE(items(clientList(selector)), QStringList({QStringLiteral("Acme"), QStringLiteral("Beta")}));
    // Shown by the services' names, reported by their keys.
    QCOMPARE(items(serviceList(selector)),
             QStringList({QStringLiteral("QuickBooks Online \u2014 connection"), QStringLiteral("Xero")}));
    // At start the first client and the first shown service are chosen, so Acme and qbo, whose
    // shown name sorts before Xero.
    QCOMPARE(selector.selectedClient(), QStringLiteral("Acme"));
    QCOMPARE(selector.selectedService(), QStringLiteral("qbo"));
    // The label must be the service combo's buddy, so its mnemonic moves focus to that list; the
    // tooltip only has to be non-empty.
    auto *label = selector.findChild<QLabel *>(QStringLiteral("serviceLabel"));
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Stored sets:"));
    QCOMPARE(label->buddy(), serviceList(selector));
    QVERIFY(!serviceList(selector)->toolTip().isEmpty());
}

// Each row seeds Beta with betaServices and gives the service texts expected once Beta is chosen,
// plus the key then selected; an empty betaServices makes the test write Beta's row straight into
// the table.
void tst_CredentialSelector::choosingAnotherClient_data()
{
    QTest::addColumn<QStringList>("betaServices");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("expectedService");

    QTest::addRow("with services") << QStringList({QStringLiteral("xero"), QStringLiteral("deputy")})
                                   << QStringList({QStringLiteral("Deputy"), QStringLiteral("Xero")})
                                   << QStringLiteral("deputy");
    // A key no program of the suite knows is shown as stored, markup and all.
    QTest::addRow("app set and unknown key")
        << QStringList({QStringLiteral("quickbooks"), QStringLiteral("<b>crm</b>")})
        << QStringList({QStringLiteral("<b>crm</b>"), QStringLiteral("QuickBooks Online \u2014 app credentials")})
        << QStringLiteral("<b>crm</b>");
    QTest::addRow("without services") << QStringList() << QStringList() << QString();
}

void tst_CredentialSelector::choosingAnotherClient()
{
    QFETCH(QStringList, betaServices);
    QFETCH(QStringList, shown);
    QFETCH(QString, expectedService);

    addClient(QStringLiteral("Acme"), {QStringLiteral("qbo")});
    if (betaServices.isEmpty()) {
        // The store cannot write a client without sets, but lists one whose only
        // row has no service name.
        {
            // A separate named connection opens the same SQLite file so the insert goes around the
            // store. The inner block destroys db and insert before removeDatabase, since Qt warns
            // when a connection is removed while handles on it still exist.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
            db.setDatabaseName(m_temp->store()->databasePath());
            QVERIFY(db.open());
            QSqlQuery insert(db);
            QVERIFY(
                insert.exec(QStringLiteral("INSERT INTO credentials (client_name, service_name) VALUES ('Beta', '')")));
        }
        QSqlDatabase::removeDatabase(QStringLiteral("raw"));
        QString error;
        // The store is reloaded so it reads the raw row; findClient confirms Beta is listed
        // although its only row has an empty service name.
        QVERIFY2(m_temp->store()->reload(&error), qPrintable(error));
        QVERIFY(m_temp->store()->findClient(QStringLiteral("Beta")));
    } else {
        addClient(QStringLiteral("Beta"), betaServices);
    }

    CredentialSelector selector(m_temp->store());
    // The spy is made after construction, so only reports caused by the switch are counted.
    QSignalSpy reports(&selector, &CredentialSelector::selectionChanged);
    // Row 1 is Beta, since Acme sorts first.
    clientList(selector)->setCurrentIndex(1);

    QCOMPARE(items(serviceList(selector)), shown);
    QVERIFY(!reports.isEmpty());
    // Only the last report is checked, as the switch may emit more than one; with no services the
    // reported key is an empty string.
    QCOMPARE(reports.last(), QVariantList({QStringLiteral("Beta"), expectedService}));
    QCOMPARE(selector.selectedClient(), QStringLiteral("Beta"));
    QCOMPARE(selector.selectedService(), expectedService);
}

// Acme and acme are separate clients; the test expects each to list only its own sets, not both
// merged under one case-folded name.
void tst_CredentialSelector::caseTwinsListTheirOwnServices()
{
    addClient(QStringLiteral("Acme"), {QStringLiteral("xero")});
    addClient(QStringLiteral("acme"), {QStringLiteral("deputy"), QStringLiteral("qbo")});
    CredentialSelector selector(m_temp->store());
    QCOMPARE(items(clientList(selector)), QStringList({QStringLiteral("Acme"), QStringLiteral("acme")}));
    QCOMPARE(items(serviceList(selector)), QStringList({QStringLiteral("Xero")}));

    clientList(selector)->setCurrentIndex(1);
    QCOMPARE(items(serviceList(selector)),
             QStringList({QStringLiteral("Deputy"), QStringLiteral("QuickBooks Online \u2014 connection")}));
}

void tst_CredentialSelector::choosingAnotherServiceReportsCurrentClient()
{
    addClient(QStringLiteral("Acme"), {QStringLiteral("qbo"), QStringLiteral("xero")});
    CredentialSelector selector(m_temp->store());
    QSignalSpy reports(&selector, &CredentialSelector::selectionChanged);

    serviceList(selector)->setCurrentIndex(1);

    // Changing only the service emits exactly one report, which carries the client that stayed
    // chosen.
    QCOMPARE(reports.count(), 1);
    QCOMPARE(reports.first(), QVariantList({QStringLiteral("Acme"), QStringLiteral("xero")}));
    QCOMPARE(selector.selectedService(), QStringLiteral("xero"));
    QCOMPARE(items(clientList(selector)), QStringList({QStringLiteral("Acme")}));
}

void tst_CredentialSelector::followsTheStoreRowByRow()
{
    addClient(QStringLiteral("Beta"), {QStringLiteral("qbo")});
    addClient(QStringLiteral("Gamma"), {QStringLiteral("qbo")});
    CredentialSelector selector(m_temp->store());
    // Gamma is chosen so that a client sorting before it moves its row from 1 to 2, which the
    // selector has to follow.
    clientList(selector)->setCurrentIndex(1);
    auto *rows = clientList(selector)->model();
    // Spying on modelAboutToBeReset tells an inserted row apart from a full reset of the client
    // model.
    QSignalSpy resets(rows, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy reports(&selector, &CredentialSelector::selectionChanged);

    // Another client arriving is one row more; the choice and its sets stay.
    addClient(QStringLiteral("Acme"), {QStringLiteral("deputy")});
    QCOMPARE(items(clientList(selector)),
             QStringList({QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    QCOMPARE(selector.selectedClient(), QStringLiteral("Gamma"));
    QCOMPARE(items(serviceList(selector)), QStringList({QStringLiteral("QuickBooks Online \u2014 connection")}));
    // No reset and no report: the new client is inserted as a row, and the choice, Gamma with its
    // qbo set, is untouched.
    QCOMPARE(resets.count(), 0);
    QCOMPARE(reports.count(), 0);
}

// An owner that calls rebuild() after changes the selector did not hear (here
// made with the store's signals blocked) gets lists that match the store,
// with the choice kept where it still exists.
void tst_CredentialSelector::rebuildReadsTheStoreAgain()
{
    addClient(QStringLiteral("Acme"), {QStringLiteral("qbo")});
    addClient(QStringLiteral("Beta"), {QStringLiteral("qbo"), QStringLiteral("xero")});
    CredentialSelector selector(m_temp->store());
    clientList(selector)->setCurrentIndex(1);
    // findData searches item data, which holds the service key, so xero is chosen whatever row its
    // display name lands on.
    serviceList(selector)->setCurrentIndex(serviceList(selector)->findData(QStringLiteral("xero")));
    {
        // QSignalBlocker silences the store's signals until the block ends, so neither write
        // reaches the selector.
        const QSignalBlocker unheard(m_temp->store());
        addClient(QStringLiteral("Aaron"), {QStringLiteral("deputy")});
        addClient(QStringLiteral("Beta"), {QStringLiteral("xero"), QStringLiteral("deputy")});
    }
    // Unheard, the list still shows only the two clients seeded before the block.
    QCOMPARE(items(clientList(selector)), QStringList({QStringLiteral("Acme"), QStringLiteral("Beta")}));

    QSignalSpy reports(&selector, &CredentialSelector::selectionChanged);
    selector.rebuild();
    QCOMPARE(items(clientList(selector)),
             QStringList({QStringLiteral("Aaron"), QStringLiteral("Acme"), QStringLiteral("Beta")}));
    // Beta stays chosen and xero stays its set, although Beta's sets went from qbo and xero to
    // xero and deputy.
    QCOMPARE(selector.selectedClient(), QStringLiteral("Beta"));
    QCOMPARE(items(serviceList(selector)), QStringList({QStringLiteral("Deputy"), QStringLiteral("Xero")}));
    QCOMPARE(selector.selectedService(), QStringLiteral("xero"));
    QVERIFY(!reports.isEmpty());
    QCOMPARE(reports.last(), QVariantList({QStringLiteral("Beta"), QStringLiteral("xero")}));

    // The chosen client gone: the first one is chosen, as at the start.
    {
        const QSignalBlocker unheard(m_temp->store());
        QString error;
        QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Beta"), &error), qPrintable(error));
    }
    selector.rebuild();
    QCOMPARE(items(clientList(selector)), QStringList({QStringLiteral("Aaron"), QStringLiteral("Acme")}));
    // With Beta gone, Aaron sorts first and is chosen, and its only set, deputy, becomes the
    // service.
    QCOMPARE(selector.selectedClient(), QStringLiteral("Aaron"));
    QCOMPARE(selector.selectedService(), QStringLiteral("deputy"));
}

// Every row starts from Acme (qbo), Beta (qbo, xero) and acme (deputy), chooses client and
// service, applies change, then expects the last two columns. Dropping xero falls back to Beta's
// remaining qbo; removing Beta falls back to the first client, Acme, and its qbo.
void tst_CredentialSelector::keepsTheChoiceWhileStored_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("change"); // what happens to the store
    QTest::addColumn<QString>("expectedClient");
    QTest::addColumn<QString>("expectedService");

    QTest::addRow("another client added") << "Beta"
                                          << "xero"
                                          << "add Aaron"
                                          << "Beta"
                                          << "xero";
    QTest::addRow("chosen set rewritten") << "Beta"
                                          << "xero"
                                          << "rewrite Beta"
                                          << "Beta"
                                          << "xero";
    QTest::addRow("chosen set gone") << "Beta"
                                     << "xero"
                                     << "drop xero"
                                     << "Beta"
                                     << "qbo";
    QTest::addRow("chosen client gone") << "Beta"
                                        << "xero"
                                        << "remove Beta"
                                        << "Acme"
                                        << "qbo";
    QTest::addRow("case twin stays itself") << "acme"
                                            << "deputy"
                                            << "add Aaron"
                                            << "acme"
                                            << "deputy";
}

void tst_CredentialSelector::keepsTheChoiceWhileStored()
{
    QFETCH(QString, client);
    QFETCH(QString, service);
    QFETCH(QString, change);
    QFETCH(QString, expectedClient);
    QFETCH(QString, expectedService);

    addClient(QStringLiteral("Acme"), {QStringLiteral("qbo")});
    addClient(QStringLiteral("Beta"), {QStringLiteral("qbo"), QStringLiteral("xero")});
    addClient(QStringLiteral("acme"), {QStringLiteral("deputy")});
    CredentialSelector selector(m_temp->store());
    // Exact and case-sensitive matching keeps acme from being found as Acme.
    clientList(selector)->setCurrentIndex(
        clientList(selector)->findText(client, Qt::MatchExactly | Qt::MatchCaseSensitive));
    serviceList(selector)->setCurrentIndex(serviceList(selector)->findData(service));
    QCOMPARE(selector.selectedClient(), client);
    QCOMPARE(selector.selectedService(), service);

    // Made after the choice is set, so the spy holds only what the store change causes.
    QSignalSpy reports(&selector, &CredentialSelector::selectionChanged);
    QString error;
    // Any change string not matched by the branches below removes Beta, which is what the remove
    // Beta row relies on.
    if (change == QLatin1String("add Aaron"))
        addClient(QStringLiteral("Aaron"), {QStringLiteral("xero")});
    else if (change == QLatin1String("rewrite Beta"))
        addClient(QStringLiteral("Beta"), {QStringLiteral("qbo"), QStringLiteral("xero")});
    else if (change == QLatin1String("drop xero"))
        addClient(QStringLiteral("Beta"), {QStringLiteral("qbo")});
    else
        QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Beta"), &error), qPrintable(error));

    QCOMPARE(selector.selectedClient(), expectedClient);
    QCOMPARE(selector.selectedService(), expectedService);
    // A change that leaves the choice as it was says nothing.
    if (expectedClient != client || expectedService != service) {
        QVERIFY(!reports.isEmpty());
        QCOMPARE(reports.last(), QVariantList({expectedClient, expectedService}));
    }
}

void tst_CredentialSelector::filterNarrowsAndSorts()
{
    addClient(QStringLiteral("beta"), {QStringLiteral("xero")});
    addClient(QStringLiteral("Äpfel"), {QStringLiteral("deputy")});
    addClient(QStringLiteral("Apfel"), {QStringLiteral("qbo")});

    CredentialSelector selector(m_temp->store());
    auto *field = selector.findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    auto *count = selector.findChild<QLabel *>(QStringLiteral("clientCount"));
    QVERIFY(field && count);
    // Apfel, Äpfel, beta is not UTF-16 code-unit order, which would put beta before Äpfel.
    QCOMPARE(items(clientList(selector)),
             QStringList({QStringLiteral("Apfel"), QStringLiteral("Äpfel"), QStringLiteral("beta")}));
    QCOMPARE(count->text(), QStringLiteral("3 of 3 clients"));

    clientList(selector)->setCurrentIndex(1);
    QSignalSpy reports(&selector, &CredentialSelector::selectionChanged);
    // APF must match both Apfel and Äpfel, so the test expects the filter to ignore case and the
    // diaeresis; Äpfel, chosen before, stays chosen with its deputy set.
    field->setText(QStringLiteral("APF"));
    QCOMPARE(items(clientList(selector)), QStringList({QStringLiteral("Apfel"), QStringLiteral("Äpfel")}));
    QCOMPARE(count->text(), QStringLiteral("2 of 3 clients"));
    QCOMPARE(selector.selectedClient(), QStringLiteral("Äpfel"));
    QCOMPARE(selector.selectedService(), QStringLiteral("deputy"));

    // Filtered out: the first match is chosen and reported.
    field->setText(QStringLiteral("BET"));
    QCOMPARE(selector.selectedClient(), QStringLiteral("beta"));
    QCOMPARE(reports.last(), QVariantList({QStringLiteral("beta"), QStringLiteral("xero")}));

    // With no match the count reads 0 of 3 and both choices become empty strings.
    field->setText(QStringLiteral("nobody"));
    QCOMPARE(count->text(), QStringLiteral("0 of 3 clients"));
    QCOMPARE(selector.selectedClient(), QString());
    QCOMPARE(selector.selectedService(), QString());
}

void tst_CredentialSelector::findAndDownKeys()
{
    addClient(QStringLiteral("Acme"), {QStringLiteral("qbo")});
    CredentialSelector selector(m_temp->store());
    // Key shortcuts and focus act only in an active window, so the selector is shown and activated
    // before any key is sent.
    selector.show();
    QApplication::setActiveWindow(&selector);
    QVERIFY(QTest::qWaitForWindowActive(&selector));
    auto *field = selector.findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    QCOMPARE(field->accessibleName(), QStringLiteral("Filter clients"));

    clientList(selector)->setFocus();
    // Ctrl+F from the client list must move focus to the filter field, and Down from the field
    // must move it back; QTRY_COMPARE waits while the events are processed.
    QTest::keyClick(clientList(selector), Qt::Key_F, Qt::ControlModifier);
    QTRY_COMPARE(QApplication::focusWidget(), field);
    QTest::keyClick(field, Qt::Key_Down);
    QTRY_COMPARE(QApplication::focusWidget(), clientList(selector));
}

// Creates the QApplication the widgets need, then runs the slots; the moc include below is needed
// because Q_OBJECT is declared in this source file.
QTEST_MAIN(tst_CredentialSelector)
#include "tst_credentialselector.moc"
