/*
 * Tests a panel that asks which stored client to check for one named service. Pressing Test
 * Connection makes it emit a request carrying the client and service. Each test builds the panel
 * over a temporary store seeded with empty deputy credential sets. The panel's layout holds, in
 * order, a prompt label, a credential selector, the button and a status label, and the helpers
 * find these by object name or by layout slot. A ModalAnswerer catches each warning dialog and
 * records its kind, title, text and format. Some tests mute the store's signals with a
 * QSignalBlocker, so the selector keeps listing a client the store no longer has.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/credentialselector.h"

#include <QAccessible>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <memory>

using skills::ServiceCredential;
using tooling::ConnectionTestWidget;
using tooling::CredentialSelector;

class tst_ConnectionTestWidget : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void buildsThePanel();
    void emptyStoreWarnsNoClientSelected();
    void requestsTestBeforeUpdatingStatus();
    void clientGoneFromStoreWarnsUnknownClient();
    void clientNamesShowAsPlainText();
    void everyStoreChangeKeepsTheChoice();

private:
    void addClient(const QString &name);
    static QLabel *label(ConnectionTestWidget &widget, const char *name)
    {
        return widget.findChild<QLabel *>(QString::fromLatin1(name));
    }
    static CredentialSelector *selectorAt1(ConnectionTestWidget &widget)
    {
        QLayoutItem *item = widget.layout()->itemAt(1);
        // Takes the selector from layout slot 1 rather than searching by type, so each use also
        // proves the selector sits in that slot. Returns nullptr if the slot is empty or holds
        // another widget.
        return item ? qobject_cast<CredentialSelector *>(item->widget()) : nullptr;
    }
    static void clickTest(ConnectionTestWidget &widget)
    {
        // click() emits clicked synchronously, so the panel has finished responding, dialogs
        // included, by the time this returns.
        widget.findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    }

    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_ConnectionTestWidget::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_ConnectionTestWidget::cleanup()
{
    m_temp.reset();
}

void tst_ConnectionTestWidget::addClient(const QString &name)
{
    // A default credential under deputy is enough here. These tests look only at client names and
    // set names, never at what a credential contains.
    m_temp->seed(name, {{QStringLiteral("deputy"), ServiceCredential()}});
}

void tst_ConnectionTestWidget::buildsThePanel()
{
    addClient(QStringLiteral("Acme"));
    ConnectionTestWidget widget(QStringLiteral("Deputy"), m_temp->store());

    auto *layout = qobject_cast<QVBoxLayout *>(widget.layout());
    QVERIFY(layout);
    // The layout has exactly four items in a fixed order. selectorAt1 and the index checks below
    // rely on it.
    QCOMPARE(layout->count(), 4);
    QCOMPARE(layout->itemAt(0)->widget(), label(widget, "promptLabel"));
    QCOMPARE(label(widget, "promptLabel")->text(), QStringLiteral("Select a client to test the Deputy connection."));
    QVERIFY(selectorAt1(widget));
    QCOMPARE(selectorAt1(widget)->selectedClient(), QStringLiteral("Acme"));
    // The set list only informs: its hint says which set the test checks.
    auto *sets = selectorAt1(widget)->findChild<QComboBox *>(QStringLiteral("serviceList"));
    QCOMPARE(sets->currentText(), QStringLiteral("Deputy"));
    // The set list only informs: the tooltip tells the user the test uses the Deputy set whatever
    // is picked in that list.
    QCOMPARE(sets->toolTip(),
             QStringLiteral("The credential sets stored for the chosen client. The test checks its "
                            "Deputy set, whichever is chosen here."));
    auto *button = qobject_cast<QPushButton *>(layout->itemAt(2)->widget());
    QVERIFY(button);
    QCOMPARE(button->text(), QStringLiteral("Test Connection"));
    QCOMPARE(layout->itemAt(3)->widget(), label(widget, "statusLabel"));
    QCOMPARE(label(widget, "statusLabel")->text(), QStringLiteral("Waiting for test"));
}

void tst_ConnectionTestWidget::emptyStoreWarnsNoClientSelected()
{
    // The file the panel has open, and the commands that add a client to it.
    const QString hint = QStringLiteral("No clients in %1. Add one to this file with: setupwizard -c %1 (or, in a "
                                        "terminal: setupconsole -c %1).")
                             .arg(m_temp->store()->databasePath());
    ConnectionTestWidget widget(QStringLiteral("Deputy"), m_temp->store());
    QSignalSpy requests(&widget, &ConnectionTestWidget::connectionTestRequested);
    ModalAnswerer answerer;
    QCOMPARE(label(widget, "statusLabel")->text(), hint);

    clickTest(widget);

    // With no client, a click shows one warning carrying the same hint and emits no request. The
    // status label keeps showing the hint.
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("No client selected"));
    QCOMPARE(answerer.last().text, hint);
    QCOMPARE(requests.count(), 0);
    QCOMPARE(label(widget, "statusLabel")->text(), hint);

    // The hint gives way once a client is stored, and comes back when none is left.
    addClient(QStringLiteral("Acme"));
    // The label follows the store's change signal without the panel being rebuilt. clear() brings
    // the hint back.
    QCOMPARE(label(widget, "statusLabel")->text(), QStringLiteral("Waiting for test"));
    m_temp->store()->clear();
    QCOMPARE(label(widget, "statusLabel")->text(), hint);
}

void tst_ConnectionTestWidget::requestsTestBeforeUpdatingStatus()
{
    addClient(QStringLiteral("Acme"));
    addClient(QStringLiteral("Beta"));
    ConnectionTestWidget widget(QStringLiteral("Deputy"), m_temp->store());
    // Picks the second listed client, Beta.
    selectorAt1(widget)->findChild<QComboBox *>(QStringLiteral("clientList"))->setCurrentIndex(1);

    QStringList seen;
    QString statusDuringHandler;
    // The handler runs inside the click, so statusDuringHandler captures the label before the
    // panel updates it. This proves the request is emitted first and the status changes
    // afterwards.
    connect(&widget, &ConnectionTestWidget::connectionTestRequested, this,
            [&](const QString &client, const QString &service) {
                seen << client << service;
                statusDuringHandler = label(widget, "statusLabel")->text();
            });
    ModalAnswerer answerer;

    clickTest(widget);

    QCOMPARE(answerer.count(), 0);
    QCOMPARE(seen, QStringList({QStringLiteral("Beta"), QStringLiteral("Deputy")}));
    QCOMPARE(statusDuringHandler, QStringLiteral("Waiting for test"));
    QCOMPARE(label(widget, "statusLabel")->text(), QStringLiteral("Test requested for Beta"));
    // A screen reader reads the line by what it says now.
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(label(widget, "statusLabel"));
    QVERIFY(status);
    // The accessible name follows the label's current text, so a screen reader announces the new
    // status.
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Test requested for Beta"));
}

void tst_ConnectionTestWidget::clientGoneFromStoreWarnsUnknownClient()
{
    addClient(QStringLiteral("Acme"));
    ConnectionTestWidget widget(QStringLiteral("Deputy"), m_temp->store());
    {
        // Without the change signal the selector keeps listing the removed client.
        const QSignalBlocker quiet(m_temp->store());
        QString error;
        // Because the signals are blocked, the removal is never announced, and the selector still
        // lists Acme after the blocker's scope ends.
        QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Acme"), &error), qPrintable(error));
    }
    QCOMPARE(selectorAt1(widget)->selectedClient(), QStringLiteral("Acme"));
    QSignalSpy requests(&widget, &ConnectionTestWidget::connectionTestRequested);
    ModalAnswerer answerer;

    clickTest(widget);

    // On a click the panel checks the store again and finds no Acme. It shows one Unknown client
    // warning, emits no request and leaves the status unchanged.
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unknown client"));
    QCOMPARE(answerer.last().text, QStringLiteral("No credentials found for Acme."));
    QCOMPARE(requests.count(), 0);
    QCOMPARE(label(widget, "statusLabel")->text(), QStringLiteral("Waiting for test"));
}

void tst_ConnectionTestWidget::clientNamesShowAsPlainText()
{
    // Names come from the shared database, which any program may have written.
    const QString markup =
        QStringLiteral("<b style=\"color:red\">ACCOUNT SUSPENDED</b> <a href=\"https://x.test\">Pay now</a>");
    const QString ghost = QStringLiteral("<img src=\"/etc/hostname\">Ghost");
    addClient(markup);
    addClient(ghost);
    ConnectionTestWidget widget(QStringLiteral("Deputy"), m_temp->store());
    auto *clients = selectorAt1(widget)->findChild<QComboBox *>(QStringLiteral("clientList"));
    // The prompt is set to plain text, so names containing tags appear literally rather than being
    // rendered.
    QCOMPARE(label(widget, "promptLabel")->textFormat(), Qt::PlainText);

    // An exact, case-sensitive match selects the entry whose text is the whole markup string.
    clients->setCurrentIndex(clients->findText(markup, Qt::MatchExactly | Qt::MatchCaseSensitive));
    ModalAnswerer answerer;
    clickTest(widget);
    QCOMPARE(answerer.count(), 0);
    QCOMPARE(label(widget, "statusLabel")->textFormat(), Qt::PlainText);
    // The status shows the markup string verbatim after the fixed prefix.
    QCOMPARE(label(widget, "statusLabel")->text(), QStringLiteral("Test requested for ") + markup);

    {
        // Blocked again, so the ghost entry stays listed and the click reaches the unknown-client
        // warning.
        const QSignalBlocker quiet(m_temp->store());
        QString error;
        QVERIFY2(m_temp->store()->removeClient(ghost, &error), qPrintable(error));
    }
    clients->setCurrentIndex(clients->findText(ghost, Qt::MatchExactly | Qt::MatchCaseSensitive));
    clickTest(widget);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("Unknown client"));
    // The warning dialog is plain text too, so the name in its message is not rendered as markup.
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    QCOMPARE(answerer.last().text, QStringLiteral("No credentials found for %1.").arg(ghost));
}

void tst_ConnectionTestWidget::everyStoreChangeKeepsTheChoice()
{
    addClient(QStringLiteral("Beta"));
    addClient(QStringLiteral("Gamma"));
    ConnectionTestWidget widget(QStringLiteral("Deputy"), m_temp->store());
    CredentialSelector *selector = selectorAt1(widget);
    auto *clients = selector->findChild<QComboBox *>(QStringLiteral("clientList"));
    clients->setCurrentIndex(1);

    addClient(QStringLiteral("Acme"));
    addClient(QStringLiteral("Delta"));

    QStringList listed;
    for (int i = 0; i < clients->count(); ++i)
        listed << clients->itemText(i);
    QCOMPARE(listed,
             QStringList(
                 {QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Delta"), QStringLiteral("Gamma")}));
    // The choice stays on Gamma even though the two new clients moved it from index 1 to index 3.
    QCOMPARE(selector->selectedClient(), QStringLiteral("Gamma"));
    // Flushes pending deferred deletions first. If the selector had been replaced through
    // deleteLater it would be gone by now, so finding the same pointer in slot 1, four layout
    // items and one selector child shows the list was updated in place.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCOMPARE(selectorAt1(widget), selector);
    QCOMPARE(widget.layout()->count(), 4);
    QCOMPARE(widget.findChildren<CredentialSelector *>().size(), 1);

    QSignalSpy requests(&widget, &ConnectionTestWidget::connectionTestRequested);
    clickTest(widget);
    QCOMPARE(requests.count(), 1);
    // The first argument of the recorded request is the client name.
    QCOMPARE(requests.first().first().toString(), QStringLiteral("Gamma"));

    // Once the chosen client is gone, the first one is chosen.
    QString error;
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Gamma"), &error), qPrintable(error));
    // Removing the chosen client falls back to the first in sorted order, which is Acme.
    QCOMPARE(selector->selectedClient(), QStringLiteral("Acme"));
}

// Needs a full application object because the panel is made of widgets.
QTEST_MAIN(tst_ConnectionTestWidget)
#include "tst_connectiontestwidget.moc"
