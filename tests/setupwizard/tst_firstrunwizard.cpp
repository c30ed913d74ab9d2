/*
 * Drives the first-run setup wizard the way an operator would, through a client-name page, three
 * service-credential pages and a summary page, and checks what ends up in a throwaway credential
 * store. Before every test function and every data row, init builds a fresh TemporaryStore and
 * shows a wizard over its store; cleanup destroys the wizard before the store it points at.
 * Helpers find widgets by object name and click Next or Finish, so each page's own checks run as
 * they would for a person. A ModalAnswerer records every message box the wizard raises and can
 * press a named button; it must exist before the click that opens the box, or the modal box would
 * block the test. Results are read back through fileContent and storedInFile, which the rerun test
 * shows can see writes the wizard's own store has not loaded.
 */
#include "setupwizard/clientinfopage.h"
#include "setupwizard/firstrunwizard.h"
#include "setupwizard/servicecredentialpage.h"
#include "setupwizard/summarypage.h"
#include "skills/store/credentialstore.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/servicestandins.h"
#include "tests/support/temporarystore.h"
#include "tooling/clientlistmodel.h"
#include "tooling/databaselabel.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QFile>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QLineEdit>
#include <QtTest>

#include <memory>

namespace {

// Builds a set holding only the app fields an operator types on a service page; the token fields
// stay default-constructed, so a QCOMPARE against a saved set also proves that no tokens were
// written.
skills::ServiceCredential fiveFields(const QString &id, const QString &secret, const QString &refresh = QString(),
                                     const QString &region = QString(), const QString &environment = QString())
{
    skills::ServiceCredential c;
    c.clientId = id;
    c.clientSecret = secret;
    c.refreshToken = refresh;
    c.region = region;
    c.environment = environment;
    return c;
}

// Builds a set that holds tokens rather than app fields; the tests store it under "qbo", a key no
// wizard page edits, and expect it to survive every save untouched.
skills::ServiceCredential connectedSet(const QString &accessToken)
{
    skills::ServiceCredential c;
    c.accessToken = accessToken;
    c.refreshToken = QStringLiteral("fake-refresh-qbo");
    c.realmId = QStringLiteral("realm-1");
    c.scope = QStringLiteral("com.intuit.quickbooks.accounting");
    c.tokenType = QStringLiteral("Bearer");
    return c;
}

} // namespace

// Each slot is one test function; a function with a matching _data slot runs once per data row,
// with init and cleanup around every row.
class tst_FirstRunWizard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void construction();
    void quickBooksOnly();
    void rerunKeepsOtherSets_data();
    void rerunKeepsOtherSets();
    void blankNameKeepsNextOff();
    void offersStoredClients();
    void nameInOtherLetterCaseAsks_data();
    void nameInOtherLetterCaseAsks();
    void ampersandInNamesShowsOnButtons();
    void summaryNamesLostFields();
    void summaryNamesTheDatabase();
    void noServicesSelected();
    void enabledPageWithoutSecretStaysPut_data();
    void enabledPageWithoutSecretStaysPut();
    void saveFailureKeepsEntries_data();
    void saveFailureKeepsEntries();
    void cancelWithEntriesAsks_data();
    void cancelWithEntriesAsks();
    void refusedSetAsksBeforeSaving_data();
    void refusedSetAsksBeforeSaving();
    void storedSetIsChangedNotRetyped_data();
    void storedSetIsChangedNotRetyped();

private:
    // Returns null if the object name no longer matches, and the calling test then crashes instead
    // of failing cleanly.
    QLineEdit *nameEdit() const
    {
        return m_wizard->clientPage()->findChild<QLineEdit *>(QStringLiteral("clientNameEdit"));
    }
    // service is a position in servicePages(), 0 to 2 in page order, not a service key; at() has
    // no bounds check in release builds.
    QLineEdit *edit(int service, const char *name) const
    {
        return m_wizard->servicePages().at(service)->findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    // Clicks the box rather than calling setChecked, so clicked and toggled fire as they would for
    // a person; clicking only when the state differs makes a second call with the same value
    // harmless.
    void setEnabled(int service, bool enabled)
    {
        auto *box = m_wizard->servicePages().at(service)->findChild<QCheckBox *>(QStringLiteral("enableBox"));
        if (box->isChecked() != enabled)
            box->click();
    }
    // setText sends no key events, unlike QTest::keyClicks, so these values arrive without any
    // typing.
    void fill(int service, const QString &id, const QString &secret)
    {
        edit(service, "clientIdEdit")->setText(id);
        edit(service, "clientSecretEdit")->setText(secret);
    }
    // A click on a disabled button does nothing, which blankNameKeepsNextOff relies on to show
    // that a blank name cannot leave the page.
    void next() { m_wizard->button(QWizard::NextButton)->click(); }
    // Through the summary page, as the operator must go.
    void finish()
    {
        // From the last service page, one Next reaches the summary. If that page refuses (a
        // warning about a missing field), the second check fails and Finish is never clicked, so
        // enabledPageWithoutSecretStaysPut sees only the page's own warning.
        if (m_wizard->currentPage() != m_wizard->summaryPage())
            next();
        if (m_wizard->currentPage() == m_wizard->summaryPage())
            m_wizard->button(QWizard::FinishButton)->click();
    }
    QComboBox *nameBox() const
    {
        return m_wizard->clientPage()->findChild<QComboBox *>(QStringLiteral("clientNameBox"));
    }
    // Walks from the client page to the last page; every page must pass.
    void toLastPage()
    {
        for (int i = 0; i < 3; ++i)
            next();
    }
    // Declared before the wizard, but cleanup resets both by hand so the wizard, which holds the
    // store pointer, goes first.
    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<FirstRunWizard> m_wizard;
};

void tst_FirstRunWizard::init()
{
    // A new store for each row keeps one test's saved clients from showing up in the next test's
    // name list.
    m_temp = std::make_unique<TemporaryStore>();
    // The store's own error text becomes the failure message.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_wizard = std::make_unique<FirstRunWizard>(m_temp->store());
    // Shown and exposed so that isVisible checks mean something: after Finish or Cancel is
    // accepted, the tests expect the wizard to be hidden.
    m_wizard->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_wizard.get()));
}

void tst_FirstRunWizard::cleanup()
{
    // Wizard first; it may still reach the store while it is being torn down.
    m_wizard.reset();
    m_temp.reset();
}

void tst_FirstRunWizard::construction()
{
    QCOMPARE(m_wizard->windowTitle(), QStringLiteral("Tallyforge first-run setup"));
    QCOMPARE(m_wizard->wizardStyle(), QWizard::ModernStyle);
    QVERIFY(m_wizard->testOption(QWizard::NoBackButtonOnStartPage));
    // Five ids: the client page, three service pages, the summary.
    QCOMPARE(m_wizard->pageIds().size(), 5);
    QCOMPARE(m_wizard->page(m_wizard->pageIds().last()), m_wizard->summaryPage());
    QCOMPARE(m_wizard->currentPage(), m_wizard->clientPage());

    const QStringList keys = {QStringLiteral("quickbooks"), QStringLiteral("xero"), QStringLiteral("deputy")};
    const QStringList titles = {QStringLiteral("QuickBooks credentials"), QStringLiteral("Xero credentials"),
                                QStringLiteral("Deputy credentials")};
    QCOMPARE(m_wizard->servicePages().size(), 3);
    for (int i = 0; i < 3; ++i) {
        ServiceCredentialPage *page = m_wizard->servicePages().at(i);
        // Service page i sits at id position i + 1, just after the client page.
        QCOMPARE(m_wizard->page(m_wizard->pageIds().at(i + 1)), page);
        QCOMPARE(page->serviceKey(), keys.at(i));
        QCOMPARE(page->title(), titles.at(i));
        // Every service page starts enabled; saveFailureKeepsEntries shows that a page whose box
        // was cleared reports false.
        QVERIFY(page->isConfigured());
    }

    // The name is mandatory for Next.
    QVERIFY(!m_wizard->button(QWizard::NextButton)->isEnabled());
    // A leading blank followed by a letter counts as a name; three blanks on their own do not (see
    // blankNameKeepsNextOff).
    QTest::keyClicks(nameEdit(), QStringLiteral(" a"));
    QVERIFY(m_wizard->button(QWizard::NextButton)->isEnabled());
    nameEdit()->clear();
    QVERIFY(!m_wizard->button(QWizard::NextButton)->isEnabled());
}

void tst_FirstRunWizard::quickBooksOnly()
{
    // Blanks around every value check trimming: the name is saved as "Acme Ltd" and each field
    // without its blanks, as compared further down.
    QTest::keyClicks(nameEdit(), QStringLiteral("  Acme Ltd  "));
    next();
    QTest::keyClicks(edit(0, "clientIdEdit"), QStringLiteral(" qb-client "));
    QTest::keyClicks(edit(0, "clientSecretEdit"), QStringLiteral(" fake-secret "));
    QTest::keyClicks(edit(0, "refreshTokenEdit"), QStringLiteral("fake-refresh "));
    QTest::keyClicks(edit(0, "regionEdit"), QStringLiteral(" US"));
    QTest::keyClicks(edit(0, "environmentEdit"), QStringLiteral("sandbox "));
    next();
    // Each service is disabled on its own page, after Next has reached it.
    setEnabled(1, false);
    next();
    setEnabled(2, false);

    // Created before finish() because the completion box is modal and opens inside the Finish
    // click.
    ModalAnswerer answerer;
    finish();

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("information"));
    QCOMPARE(answerer.last().title, QStringLiteral("Setup complete"));
    // Only the saved service appears in the message; the two disabled ones are not mentioned.
    QCOMPARE(answerer.last().text, QStringLiteral("Saved for Acme Ltd: QuickBooks Online — app credentials."));
    // Accepted and hidden: a successful Finish closes the wizard.
    QCOMPARE(m_wizard->result(), int(QDialog::Accepted));
    QVERIFY(!m_wizard->isVisible());

    const QList<skills::ClientProfile> clients = m_temp->fileContent();
    QCOMPARE(clients.size(), 1);
    QCOMPARE(clients.first().name, QStringLiteral("Acme Ltd"));
    // Disabled pages write no key at all, not even an empty set.
    QCOMPARE(clients.first().services.keys(), QStringList{QStringLiteral("quickbooks")});
    QCOMPARE(clients.first().services.value(QStringLiteral("quickbooks")),
             fiveFields(QStringLiteral("qb-client"), QStringLiteral("fake-secret"), QStringLiteral("fake-refresh"),
                        QStringLiteral("US"), QStringLiteral("sandbox")));
}

void tst_FirstRunWizard::rerunKeepsOtherSets_data()
{
    QTest::addColumn<bool>("storedWhileOpen");
    QTest::addRow("sets stored before the wizard started") << false;
    // The second row checks that the save merges with the file as it is when written, not with a
    // stale copy loaded at start.
    QTest::addRow("sets stored by another program while the wizard is open") << true;
}

void tst_FirstRunWizard::rerunKeepsOtherSets()
{
    QFETCH(bool, storedWhileOpen);

    skills::ClientProfile existing;
    existing.name = QStringLiteral("Acme");
    // "qbo" is not the key of any wizard page, so no choice on the pages may touch it.
    existing.services.insert(QStringLiteral("qbo"), connectedSet(QStringLiteral("fake-access")));
    existing.services.insert(QStringLiteral("xero"), fiveFields(QStringLiteral("xero-id"), QStringLiteral("fake-x")));
    existing.services.insert(QStringLiteral("deputy"),
                             fiveFields(QStringLiteral("old-id"), QStringLiteral("fake-old")));
    QString error;
    if (storedWhileOpen) {
        // Another program (the diagnostic tool, say) writes after this store loaded.
        skills::CredentialStore other;
        QVERIFY2(other.loadFromFile(m_temp->path(), &error), qPrintable(error));
        QVERIFY2(other.addOrUpdateClient(existing, &error), qPrintable(error));
        // Proves the wizard's store really missed the other write before the wizard saves.
        QVERIFY(!m_temp->store()->findClient(QStringLiteral("Acme")));
    } else {
        QVERIFY2(m_temp->store()->addOrUpdateClient(existing, &error), qPrintable(error));
    }

    // The same name as the stored client, so the save updates Acme rather than adding a client.
    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    next();
    // The first two pages are disabled and only deputy is typed, so qbo and xero must come through
    // from the file unchanged.
    setEnabled(0, false);
    next();
    setEnabled(1, false);
    next();
    fill(2, QStringLiteral("new-id"), QStringLiteral("fake-new"));
    ModalAnswerer answerer;
    finish();
    QCOMPARE(answerer.last().title, QStringLiteral("Setup complete"));

    const QList<skills::ClientProfile> clients = m_temp->fileContent();
    QCOMPARE(clients.size(), 1);
    const skills::ClientProfile &stored = clients.first();
    // Alphabetical key order; a lost key would shorten this list.
    QCOMPARE(stored.services.keys(),
             (QStringList{QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("xero")}));
    QCOMPARE(stored.services.value(QStringLiteral("qbo")), existing.services.value(QStringLiteral("qbo")));
    QCOMPARE(stored.services.value(QStringLiteral("xero")), existing.services.value(QStringLiteral("xero")));
    // The typed deputy set replaces the stored one whole; it carries only the two typed fields.
    QCOMPARE(stored.services.value(QStringLiteral("deputy")),
             fiveFields(QStringLiteral("new-id"), QStringLiteral("fake-new")));
    // The wizard's own store shows what was saved.
    QCOMPARE(m_temp->store()->servicesForClient(QStringLiteral("Acme")).size(), 3);
}

void tst_FirstRunWizard::blankNameKeepsNextOff()
{
    // Checked on its own page: blanks are no name, and Next stays off.
    QTest::keyClicks(nameEdit(), QStringLiteral("   "));
    // Trimmed to nothing, so the page stays incomplete.
    QVERIFY(!m_wizard->button(QWizard::NextButton)->isEnabled());
    ModalAnswerer answerer;
    // With the button disabled this click is a no-op: no page change, no dialog, nothing written.
    next();
    QCOMPARE(m_wizard->currentPage(), m_wizard->clientPage());
    QCOMPARE(answerer.count(), 0);
    QVERIFY(m_temp->fileContent().isEmpty());
}

void tst_FirstRunWizard::offersStoredClients()
{
    QString error;
    // Non-ASCII names test the order of the list. In code-point order "arzt" would come after
    // "Zürich AG" and "Ärzte Müller" after both, so the expected order at 284 proves a
    // locale-aware, case-insensitive sort.
    for (const char *name : {"Zürich AG", "Ärzte Müller", "arzt", "Bäckerei"}) {
        skills::ClientProfile client;
        client.name = QString::fromUtf8(name);
        client.services.insert(QStringLiteral("xero"), fiveFields(QStringLiteral("id"), QStringLiteral("fake")));
        QVERIFY2(m_temp->store()->addOrUpdateClient(client, &error), qPrintable(error));
    }
    // The page reads the store when shown; start over so it does.
    m_wizard->restart();

    QStringList offered;
    for (int i = 0; i < nameBox()->count(); ++i)
        offered.append(nameBox()->itemText(i));
    // As people read them, accents and letter case aside.
    QCOMPARE(offered,
             (QStringList{QStringLiteral("arzt"), QStringLiteral("Ärzte Müller"), QStringLiteral("Bäckerei"),
                          QStringLiteral("Zürich AG")}));
    // The box selects nothing on its own and leaves the name empty, so Next stays off until a
    // choice is made.
    QVERIFY(nameEdit()->text().isEmpty());
    QVERIFY(!m_wizard->button(QWizard::NextButton)->isEnabled());

    // Picking one fills the name; typing a new one still works.
    nameBox()->setCurrentIndex(2);
    QCOMPARE(m_wizard->clientPage()->clientName(), QStringLiteral("Bäckerei"));
    QVERIFY(m_wizard->button(QWizard::NextButton)->isEnabled());
    // Typing over a picked name wins; clientName follows the edit.
    nameEdit()->setText(QStringLiteral("New Client"));
    QCOMPARE(m_wizard->clientPage()->clientName(), QStringLiteral("New Client"));
}

void tst_FirstRunWizard::nameInOtherLetterCaseAsks_data()
{
    QTest::addColumn<QString>("button");
    // The first two rows then carry on to Finish and compare the client names found in the file.
    QTest::addColumn<QStringList>("storedNames"); // empty: the wizard stays on the name page
    QTest::addRow("use the stored client")
        << QStringLiteral("Use \"Acme Ltd\"") << QStringList{QStringLiteral("Acme Ltd")};
    QTest::addRow("create a second client")
        << QStringLiteral("Create \"ACME LTD\"") << QStringList{QStringLiteral("ACME LTD"), QStringLiteral("Acme Ltd")};
    // No names because Cancel must keep the wizard on the name page with nothing saved.
    QTest::addRow("cancel") << QStringLiteral("Cancel") << QStringList();
}

void tst_FirstRunWizard::nameInOtherLetterCaseAsks()
{
    QFETCH(QString, button);
    QFETCH(QStringList, storedNames);

    skills::ClientProfile existing;
    existing.name = QStringLiteral("Acme Ltd");
    existing.services.insert(QStringLiteral("xero"), fiveFields(QStringLiteral("xero-id"), QStringLiteral("fake-x")));
    QString error;
    QVERIFY2(m_temp->store()->addOrUpdateClient(existing, &error), qPrintable(error));

    // Blanks and a different letter case still match the stored client; the question names the
    // stored spelling, not the typed one.
    QTest::keyClicks(nameEdit(), QStringLiteral(" ACME LTD "));
    ModalAnswerer answerer;
    // Set before next() because the question opens inside that click and blocks until answered.
    answerer.clickButton(button);
    next();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("question"));
    QCOMPARE(answerer.last().text, QStringLiteral("A client named \"Acme Ltd\" is stored. Did you mean that client?"));
    // Plain text, so a client name holding markup cannot change how the question reads.
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    if (storedNames.isEmpty()) {
        QCOMPARE(m_wizard->currentPage(), m_wizard->clientPage());
        // Cancel leaves the typed text exactly as it was, blanks included.
        QCOMPARE(nameEdit()->text(), QStringLiteral(" ACME LTD "));
        return;
    }
    // Both other answers move on to the first service page.
    QCOMPARE(m_wizard->currentPage(), m_wizard->servicePages().at(0));
    fill(0, QStringLiteral("qb-id"), QStringLiteral("fake-qb"));
    next();
    setEnabled(1, false);
    next();
    setEnabled(2, false);
    finish();
    QCOMPARE(answerer.last().title, QStringLiteral("Setup complete"));
    QStringList names;
    for (const skills::ClientProfile &client : m_temp->fileContent())
        names.append(client.name);
    // "Create" adds a second client beside the stored one; "Use" saves under the stored spelling,
    // so the file holds one client.
    QCOMPARE(names, storedNames);
}

// Qt takes "&" on a button for a shortcut mark and hides it: a business name
// keeps it on every button the wizard shows.
void tst_FirstRunWizard::ampersandInNamesShowsOnButtons()
{
    // Stored with the ampersand, typed below in lower case, so the letter-case question names it.
    m_temp->seed(QStringLiteral("Chen & Chen Architects"),
                 {{QStringLiteral("xero"), fiveFields(QStringLiteral("xero-id"), QStringLiteral("fake-x"))}});
    QTest::keyClicks(nameEdit(), QStringLiteral("chen & chen architects"));
    ModalAnswerer answerer;
    // Button text is matched as the box holds it, with the ampersand doubled; Qt draws "&&" as a
    // single "&".
    answerer.clickButton(QStringLiteral("Use \"Chen && Chen Architects\""));
    next();
    QCOMPARE(answerer.count(), 1);
    QVERIFY2(answerer.last().buttons.contains(QStringLiteral("Create \"chen && chen architects\"")),
             qPrintable(answerer.last().buttons.join(QLatin1Char('|'))));
    // "Use" takes the stored spelling, ampersand included.
    QCOMPARE(m_wizard->clientPage()->clientName(), QStringLiteral("Chen & Chen Architects"));

    // Page by page to the summary, any button that names the client shows its "&".
    for (int page = 0; page < 4; ++page) {
        // findChildren searches the whole wizard, so buttons on pages not on screen are checked as
        // well.
        for (const QAbstractButton *button : m_wizard->findChildren<QAbstractButton *>()) {
            if (button->text().contains(QLatin1String("Chen")))
                QVERIFY2(button->text().contains(QLatin1String("Chen && Chen")), qPrintable(button->text()));
        }
        if (page < 3) {
            fill(page, QStringLiteral("id"), QStringLiteral("fake-secret"));
            next();
        }
    }
    QCOMPARE(m_wizard->currentPage(), m_wizard->summaryPage());
    // Still one dialog: none of the service pages or the summary asked anything.
    QCOMPARE(answerer.count(), 1);
}

void tst_FirstRunWizard::summaryNamesLostFields()
{
    skills::ClientProfile existing;
    existing.name = QStringLiteral("Acme");
    // A full stored set whose non-secret fields the page shows again, so typing only id and secret
    // changes the secret alone.
    existing.services.insert(QStringLiteral("quickbooks"),
                             fiveFields(QStringLiteral("qb-id"), QStringLiteral("fake-old"),
                                        QStringLiteral("fake-refresh"), QStringLiteral("US"),
                                        QStringLiteral("sandbox")));
    // A token set under another key; the summary must report it as kept.
    existing.services.insert(QStringLiteral("qbo"), connectedSet(QStringLiteral("fake-access")));
    // A key no program of the suite files: named as stored.
    existing.services.insert(QStringLiteral("legacy-crm"),
                             fiveFields(QStringLiteral("crm-id"), QStringLiteral("fake-crm")));
    QString error;
    QVERIFY2(m_temp->store()->addOrUpdateClient(existing, &error), qPrintable(error));

    // Only a new secret for QuickBooks, a new Xero set, Deputy skipped.
    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    next();
    fill(0, QStringLiteral("qb-id"), QStringLiteral("fake-new"));
    next();
    fill(1, QStringLiteral("xero-id"), QStringLiteral("fake-x"));
    next();
    setEnabled(2, false);
    // No dialog is expected on the way to the summary; the count is checked after Finish.
    ModalAnswerer answerer;
    next();
    QCOMPARE(m_wizard->currentPage(), m_wizard->summaryPage());
    auto *label = m_wizard->summaryPage()->findChild<QLabel *>(QStringLiteral("summaryLabel"));
    // Plain text, so stored names or keys cannot be read as markup.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // Changed sets come first in page order, then the kept sets; for a replaced set the line lists
    // only the fields whose stored value would be lost or changed.
    QCOMPARE(label->text(),
             QStringLiteral("Client: Acme (stored)\n"
                            "• QuickBooks Online — app credentials: replaces the stored set; these stored fields "
                            "would be lost or changed: Client secret.\n"
                            "• Xero: a new set will be written.\n"
                            "• legacy-crm: kept as stored.\n"
                            "• QuickBooks Online — connection: kept as stored."));
    // Every secret and token in this test contains "fake", so this shows that no stored or typed
    // value appears in the summary.
    QVERIFY(!label->text().contains(QStringLiteral("fake")));

    // Back to the page, the same values entered again: still only the secret changes.
    m_wizard->back();
    m_wizard->back();
    m_wizard->back();
    QCOMPARE(m_wizard->currentPage(), m_wizard->servicePages().at(0));
    QCOMPARE(m_temp->fileContent().first(), existing);
    // Typing the stored values back over the shown ones must not count as a change.
    edit(0, "refreshTokenEdit")->setText(QStringLiteral("fake-refresh"));
    edit(0, "regionEdit")->setText(QStringLiteral("US"));
    edit(0, "environmentEdit")->setText(QStringLiteral("sandbox"));
    // Client page excluded: three Nexts from service page 0 reach the summary again.
    for (int i = 0; i < 3; ++i)
        next();
    QVERIFY(label->text().contains(QStringLiteral("• QuickBooks Online — app credentials: replaces the stored set; "
                                                  "these stored fields would be lost or changed: Client secret.\n")));
    finish();
    QCOMPARE(answerer.count(), 1);
    // Only sets that were written are named; kept sets are not.
    QCOMPARE(answerer.last().text, QStringLiteral("Saved for Acme: QuickBooks Online — app credentials, Xero."));
    const skills::ClientProfile stored = m_temp->fileContent().first();
    QCOMPARE(stored.services.value(QStringLiteral("quickbooks")),
             fiveFields(QStringLiteral("qb-id"), QStringLiteral("fake-new"), QStringLiteral("fake-refresh"),
                        QStringLiteral("US"), QStringLiteral("sandbox")));
    // The token set under "qbo" is unchanged after the write.
    QCOMPARE(stored.services.value(QStringLiteral("qbo")), existing.services.value(QStringLiteral("qbo")));
}

void tst_FirstRunWizard::summaryNamesTheDatabase()
{
    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    next();
    fill(0, QStringLiteral("qb-id"), QStringLiteral("fake-new"));
    next();
    setEnabled(1, false);
    next();
    setEnabled(2, false);
    ModalAnswerer answerer;
    next();
    QCOMPARE(m_wizard->currentPage(), m_wizard->summaryPage());
    // Reaching the summary raises no dialog.
    QCOMPARE(answerer.count(), 0);

    // Found by type, since no object name is given.
    auto *label = m_wizard->summaryPage()->findChild<tooling::DatabaseLabel *>();
    QVERIFY(label);
    QVERIFY(label->isVisible());
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // The label shows the store's database path after "Database: ".
    QCOMPARE(label->text(), QStringLiteral("Database: %1").arg(m_temp->store()->databasePath()));
}

void tst_FirstRunWizard::noServicesSelected()
{
    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    // Each pass moves to page i and then disables it, so the last pass leaves the wizard on the
    // third service page.
    for (int i = 0; i < 3; ++i) {
        next();
        setEnabled(i, false);
    }

    ModalAnswerer answerer;
    // The summary is reached, but Finish refuses: a warning, the wizard stays open, nothing is
    // written.
    finish();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("No services selected"));
    QCOMPARE(answerer.last().text, QStringLiteral("Select at least one service to configure before finishing."));
    QVERIFY(m_wizard->isVisible());
    QVERIFY(m_temp->fileContent().isEmpty());
}

void tst_FirstRunWizard::enabledPageWithoutSecretStaysPut_data()
{
    QTest::addColumn<int>("service");
    QTest::addColumn<QString>("message");
    // Page 0 is left with Next; page 2 is the last service page, which finish() leaves with Next
    // as well, then stops without clicking Finish.
    QTest::addRow("QuickBooks, left with Next") << 0 << "Client ID and Client Secret are required for QuickBooks.";
    QTest::addRow("Deputy, the last service page") << 2 << "Client ID and Client Secret are required for Deputy.";
}

void tst_FirstRunWizard::enabledPageWithoutSecretStaysPut()
{
    QFETCH(int, service);
    QFETCH(QString, message);

    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    // Pages before the one under test are filled so that they pass.
    for (int i = 0; i < service; ++i) {
        next();
        fill(i, QStringLiteral("id"), QStringLiteral("fake-secret"));
    }
    next();
    // A client ID without a secret, so the enabled page is incomplete.
    edit(service, "clientIdEdit")->setText(QStringLiteral("only-id"));

    ModalAnswerer answerer;
    if (service == 2)
        finish();
    else
        next();

    // Only the page's own warning: the incomplete set is never saved.
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Missing information"));
    QCOMPARE(answerer.last().text, message);
    // The wizard stays on the incomplete page and keeps what was typed there.
    QCOMPARE(m_wizard->currentPage(), m_wizard->servicePages().at(service));
    QVERIFY(m_wizard->isVisible());
    QCOMPARE(edit(service, "clientIdEdit")->text(), QStringLiteral("only-id"));
    QVERIFY(m_temp->fileContent().isEmpty());
}

void tst_FirstRunWizard::saveFailureKeepsEntries_data()
{
    // Two ways for the same save to fail: a closed store, or a database whose inserts are refused.
    QTest::addColumn<bool>("closeStore");
    QTest::addRow("store closed") << true;
    QTest::addRow("database file refuses writes") << false;
}

void tst_FirstRunWizard::saveFailureKeepsEntries()
{
    QFETCH(bool, closeStore);

    // Another program's trigger refuses every new row: the open store's
    // next write fails the way a broken or locked-down file would make it.
    const auto setRefusal = [this](bool refuse) {
        const QString connection = QStringLiteral("refusing-peer");
        bool done = false;
        {
            QSqlDatabase peer = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            peer.setDatabaseName(m_temp->path());
            done = peer.open()
                && QSqlQuery(peer).exec(refuse ? QStringLiteral("CREATE TRIGGER refuse_rows BEFORE INSERT ON "
                                                                "credentials BEGIN SELECT RAISE(ABORT, 'refused'); END")
                                               : QStringLiteral("DROP TRIGGER refuse_rows"));
            peer.close();
        }
        QSqlDatabase::removeDatabase(connection);
        return done;
    };

    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    next();
    // Only deputy is enabled, so exactly one set would be written.
    setEnabled(0, false);
    next();
    setEnabled(1, false);
    next();
    fill(2, QStringLiteral("deputy-id"), QStringLiteral("fake-secret"));

    // Triggered after the pages are filled so the failure comes only at Finish.
    if (closeStore)
        m_temp->store()->close();
    else
        QVERIFY(setRefusal(true));

    ModalAnswerer answerer;
    finish();
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unable to save credentials"));
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    // A closed store gives a fixed message; SQLite's error text is not pinned, only required to be
    // non-empty.
    if (closeStore)
        QCOMPARE(answerer.last().text, QStringLiteral("Credential database is not open"));
    else
        QVERIFY(!answerer.last().text.isEmpty());
    QVERIFY(m_wizard->isVisible());
    // After a failed save the wizard stays on the summary with every entry in place, so Finish can
    // simply be tried again.
    QCOMPARE(m_wizard->currentPage(), m_wizard->summaryPage());
    QCOMPARE(nameEdit()->text(), QStringLiteral("Acme"));
    QCOMPARE(edit(2, "clientIdEdit")->text(), QStringLiteral("deputy-id"));
    QVERIFY(edit(2, "clientSecretEdit")->text() == QStringLiteral("fake-secret"));
    // Page 0's disabled state survives the failure as well.
    QVERIFY(!m_wizard->servicePages().at(0)->isConfigured());

    // Once the cause is gone, Finish works with the same entries.
    if (!closeStore)
        QVERIFY(setRefusal(false));
    QString error;
    // Reloading reopens the closed store in the first row; the empty file shows the failed save
    // left nothing behind.
    QVERIFY2(m_temp->store()->loadFromFile(m_temp->path(), &error), qPrintable(error));
    QVERIFY(m_temp->fileContent().isEmpty());
    finish();
    // The second dialog is the success message from this retry.
    QCOMPARE(answerer.count(), 2);
    QCOMPARE(answerer.last().title, QStringLiteral("Setup complete"));
    const QList<skills::ClientProfile> clients = m_temp->fileContent();
    QCOMPARE(clients.size(), 1);
    // Only the entries from before the failure are saved: one client, one deputy set.
    QCOMPARE(clients.first().services.keys(), QStringList{QStringLiteral("deputy")});
}

void tst_FirstRunWizard::cancelWithEntriesAsks_data()
{
    QTest::addColumn<bool>("typed");
    QTest::addColumn<bool>("escape");
    QTest::addColumn<QString>("answer"); // the button clicked when asked
    // With nothing typed there is nothing to lose, so no question is asked and no button is
    // preset.
    QTest::addRow("nothing typed, Cancel") << false << false << QString();
    QTest::addRow("typed, Cancel, keep editing") << true << false << QStringLiteral("Keep editing");
    QTest::addRow("typed, Escape, keep editing") << true << true << QStringLiteral("Keep editing");
    QTest::addRow("typed, Cancel, discard") << true << false << QStringLiteral("Discard entries");
    QTest::addRow("typed, Escape, discard") << true << true << QStringLiteral("Discard entries");
}

void tst_FirstRunWizard::cancelWithEntriesAsks()
{
    QFETCH(bool, typed);
    QFETCH(bool, escape);
    QFETCH(QString, answer);

    if (typed) {
        QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
        next();
        fill(0, QStringLiteral("id"), QStringLiteral("fake-secret"));
    }

    ModalAnswerer answerer;
    // An empty answer presets nothing, because no dialog is expected.
    if (!answer.isEmpty())
        answerer.clickButton(answer);
    if (escape)
        QTest::keyClick(m_wizard->currentPage(), Qt::Key_Escape);
    else
        m_wizard->button(QWizard::CancelButton)->click();

    // No cancel path writes anything.
    QVERIFY(m_temp->fileContent().isEmpty());
    if (!typed) {
        QCOMPARE(answerer.count(), 0);
        QVERIFY(!m_wizard->isVisible());
        return;
    }
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("Discard entries?"));
    if (answer == QLatin1String("Keep editing")) {
        QVERIFY(m_wizard->isVisible());
        // Keep editing leaves the page and the typed values unchanged, secret included.
        QCOMPARE(m_wizard->currentPage(), m_wizard->servicePages().at(0));
        QCOMPARE(nameEdit()->text(), QStringLiteral("Acme"));
        QVERIFY(edit(0, "clientSecretEdit")->text() == QStringLiteral("fake-secret"));
        return;
    }
    // Discard rejects the dialog and closes it.
    QCOMPARE(m_wizard->result(), int(QDialog::Rejected));
    QVERIFY(!m_wizard->isVisible());
}

void tst_FirstRunWizard::refusedSetAsksBeforeSaving_data()
{
    // An empty answer means no question is expected, because the ID was changed after the failed
    // test.
    QTest::addColumn<QString>("answer"); // to the question before saving; empty: none is asked
    QTest::addColumn<bool>("fixedAfterTest");
    QTest::addColumn<bool>("saved");
    QTest::addRow("not saved") << "Don't save" << false << false;
    QTest::addRow("saved anyway") << "Save anyway" << false << true;
    QTest::addRow("ID changed after the test") << "" << true << true;
}

// A set whose client ID and secret the service just refused is never saved
// without a word, and the wizard does not call that a complete setup.
void tst_FirstRunWizard::refusedSetAsksBeforeSaving()
{
    QFETCH(QString, answer);
    QFETCH(bool, fixedAfterTest);
    QFETCH(bool, saved);

    // Started locally, and the environment variable hands its endpoints to the wizard, so the test
    // button's request goes there.
    ServiceStandIns services;
    QVERIFY(services.start());
    qputenv("TALLYFORGE_ENDPOINTS", services.endpoints().toUtf8());
    // The scope guard unsets the variable even when a QVERIFY returns early.
    const auto unset = qScopeGuard([] { qunsetenv("TALLYFORGE_ENDPOINTS"); });

    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    next();
    setEnabled(0, false);
    next();
    // Xero is page 1; "wrong-id" is meant to produce the invalid_client refusal checked below.
    fill(1, QStringLiteral("wrong-id"), QStringLiteral("fake-app-secret"));
    ModalAnswerer answerer;
    m_wizard->servicePages().at(1)->findChild<QAbstractButton *>(QStringLiteral("testButton"))->click();
    // The reply comes back asynchronously; QTRY keeps the event loop running and waits up to 10 s
    // for the single message box.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 1, 10000);
    QCOMPARE(answerer.last().text, QStringLiteral("Xero refused the client ID or secret (invalid_client)."));
    // The refusal belongs to the ID that was tested; changing it afterwards clears the refusal.
    if (fixedAfterTest)
        edit(1, "clientIdEdit")->setText(QStringLiteral("other-id"));
    next();
    setEnabled(2, false);
    next();
    QCOMPARE(m_wizard->currentPage(), m_wizard->summaryPage());
    const QString refusalLine = QStringLiteral("The test of this client ID and secret failed: Xero refused the client "
                                               "ID or secret (invalid_client). Finish asks before saving it.");
    // The summary warns only while the refused ID is still the one entered.
    QCOMPARE(m_wizard->summaryPage()->summaryText().contains(refusalLine), !fixedAfterTest);

    // Clears what has been recorded so far, so counts and seen().at(0) below start from the save.
    answerer.forget();
    if (!answer.isEmpty())
        answerer.clickButton(answer);
    finish();
    if (!answer.isEmpty()) {
        // Saving gives the question plus a final message; "Don't save" gives only the question.
        QCOMPARE(answerer.count(), saved ? 2 : 1);
        QCOMPARE(answerer.seen().at(0).title, QStringLiteral("Save refused credentials?"));
        QCOMPARE(answerer.seen().at(0).text,
                 QStringLiteral("The test of the client ID and secret failed for: Xero. Save them anyway?"));
        QStringList buttons = answerer.seen().at(0).buttons;
        buttons.sort();
        QCOMPARE(buttons, (QStringList{QStringLiteral("Don't save"), QStringLiteral("Save anyway")}));
    }
    // Not saving leaves the wizard on the summary with nothing written.
    QCOMPARE(m_temp->fileContent().size(), saved ? 1 : 0);
    if (!saved) {
        QCOMPARE(m_wizard->currentPage(), m_wizard->summaryPage());
        QVERIFY(m_wizard->isVisible());
        return;
    }
    // The last word: complete only when nothing was refused.
    QCOMPARE(answerer.last().title,
             fixedAfterTest ? QStringLiteral("Setup complete") : QStringLiteral("Saved with refused credentials"));
    QCOMPARE(answerer.last().title.contains(QStringLiteral("complete")), fixedAfterTest);
}

void tst_FirstRunWizard::storedSetIsChangedNotRetyped_data()
{
    QTest::addColumn<QString>("clientId"); // typed over the stored one, which the page shows
    // An empty secret leaves the field blank, which keeps the stored secret.
    QTest::addColumn<QString>("secret");   // typed; empty: the stored one is kept
    QTest::addColumn<QString>("region");
    QTest::addColumn<QString>("summaryLine");
    QTest::addColumn<bool>("keepsTokens");
    QTest::addRow("region changed") << "xero-id"
                                    << ""
                                    << "uk"
                                    << "• Xero: replaces the stored set; these stored fields would be lost or "
                                       "changed: Region."
                                    << true;
    // Tokens belong to the app's client ID, which a new secret keeps.
    QTest::addRow("secret changed") << "xero-id"
                                    << "fake-new-secret"
                                    << "au"
                                    << "• Xero: replaces the stored set; these stored fields would be lost or "
                                       "changed: Client secret."
                                    << true;
    // A new client ID drops the refresh token, access token, expiry and tenant ID, so the summary
    // lists them and says the set must be reconnected.
    QTest::addRow("client ID changed")
        << "new-xero-id"
        << ""
        << "au"
        << "• Xero: replaces the stored set; these stored fields would be lost or changed: Client ID, Refresh "
           "token, Access token, Expires at, Tenant ID. The client ID changed: the stored tokens belong to the "
           "old one and are dropped, and the set will have to be reconnected."
        << false;
}

// Changing one field of a stored set needs nothing typed again: the secret
// and the tokens stay unless the app itself changed, and a set left without
// its tokens so stays in sight until it is connected again.
void tst_FirstRunWizard::storedSetIsChangedNotRetyped()
{
    QFETCH(QString, clientId);
    QFETCH(QString, secret);
    QFETCH(QString, region);
    QFETCH(QString, summaryLine);
    QFETCH(bool, keepsTokens);

    // A connected set: app fields plus tokens and a tenant, so the test can tell whether tokens
    // are kept.
    skills::ServiceCredential stored =
        fiveFields(QStringLiteral("xero-id"), QStringLiteral("fake-stored-secret"),
                   QStringLiteral("fake-stored-refresh"), QStringLiteral("au"), QStringLiteral("production"));
    stored.accessToken = QStringLiteral("fake-stored-access");
    stored.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    stored.tenantId = QStringLiteral("tenant-1");
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("xero"), stored}});
    // patrondesk's list, following the store as it is written.
    tooling::ClientListModel clients(m_temp->store());
    clients.setHealthJudged(true);
    const auto needsAttention = [&clients] {
        return clients.index(clients.rowOf(QStringLiteral("Acme")), 0)
            .data(tooling::ClientListModel::NeedsAttentionRole)
            .toBool();
    };
    // With tokens present the stored set needs no attention yet.
    QVERIFY(!needsAttention());

    QTest::keyClicks(nameEdit(), QStringLiteral("Acme"));
    next();
    setEnabled(0, false);
    next();
    // The page shows the stored client ID but never the stored secret.
    QCOMPARE(edit(1, "clientIdEdit")->text(), QStringLiteral("xero-id"));
    QVERIFY(edit(1, "clientSecretEdit")->text().isEmpty());
    edit(1, "clientIdEdit")->setText(clientId);
    edit(1, "clientSecretEdit")->setText(secret);
    // Region is typed in every row; in the last two rows "au" equals the stored value, so only the
    // secret or the ID changes.
    edit(1, "regionEdit")->setText(region);
    next();
    setEnabled(2, false);
    next();
    QVERIFY2(m_wizard->summaryPage()->summaryText().contains(summaryLine),
             qPrintable(m_wizard->summaryPage()->summaryText()));
    ModalAnswerer answerer;
    finish();
    QCOMPARE(answerer.last().title, QStringLiteral("Setup complete"));
    // The reconnect note is added to the success text only when the tokens were dropped.
    QCOMPARE(answerer.last().text.endsWith(QStringLiteral(" Reconnect Xero for Acme (sign in again): the client ID "
                                                          "changed, and the tokens of the old one were dropped.")),
             !keepsTokens);

    // Kept tokens start from the stored set; dropped ones start from bare app fields. For "client
    // ID changed" this gives new-xero-id, the stored secret, region au, environment production and
    // no tokens or tenant. For "region changed" it is the stored set with region uk.
    skills::ServiceCredential expected = keepsTokens ? stored : fiveFields(clientId, stored.clientSecret);
    expected.clientId = clientId;
    if (!secret.isEmpty())
        expected.clientSecret = secret;
    expected.region = region;
    expected.environment = stored.environment;
    QCOMPARE(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("xero")), expected);
    // QTRY_COMPARE polls with the event loop running, so a model update that arrives after the
    // save still counts; only a set whose tokens were dropped needs attention.
    QTRY_COMPARE(needsAttention(), !keepsTokens);
}

// Creates the application object the widgets need and runs every slot, with its data rows, in
// declaration order.
QTEST_MAIN(tst_FirstRunWizard)
#include "tst_firstrunwizard.moc"
