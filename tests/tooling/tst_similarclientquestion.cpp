/*
 * Tests SimilarClientQuestion against a fresh temporary credential store for each test row.
 * storedTwins() is checked as a plain lookup over seeded names. ask() is driven through a
 * ModalAnswerer, which clicks a chosen button in the box ask() shows and records the box's title,
 * text, format and button labels. init() must open the store before each row and cleanup() drops
 * it, so no seeded client carries into the next row.
 */
#include "tests/support/credentialbuilders.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tooling/similarclientquestion.h"

#include <QKeySequence>
#include <QTest>

#include <memory>
#include <optional>

using tooling::SimilarClientQuestion;

class tst_SimilarClientQuestion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void storedTwins_data();
    void storedTwins();
    void everyTwinIsOffered_data();
    void everyTwinIsOffered();
    void askFindsTwinStoredElsewhere_data();
    void askFindsTwinStoredElsewhere();

private:
    void seed(const QStringList &names);

    // Made again by init() for every test row, so each row starts from an empty store.
    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_SimilarClientQuestion::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    // Fails the row before it runs if the temporary store did not open, and shows the store's own
    // error text.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_SimilarClientQuestion::cleanup()
{
    m_temp.reset();
}

// Stores each name as a client with the same single xero credential, so seeded clients differ only
// by name.
void tst_SimilarClientQuestion::seed(const QStringList &names)
{
    for (const QString &name : names)
        m_temp->seed(name, {{QStringLiteral("xero"), testdata::credential(QStringLiteral("xero-id"))}});
}

// Each row gives the stored names, the name asked about, and the twins expected: stored names
// equal to it once letter case is ignored, but not equal exactly.
void tst_SimilarClientQuestion::storedTwins_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("twins");

    QTest::addRow("none stored") << QStringList() << QStringLiteral("Acme") << QStringList();
    // A name that merely starts with a stored one is not a twin.
    QTest::addRow("another name") << QStringList{QStringLiteral("Acme")} << QStringLiteral("Acme Bakery")
                                  << QStringList();
    // An exact match is not a twin, because the name already names that client.
    QTest::addRow("stored exactly") << QStringList{QStringLiteral("Acme")} << QStringLiteral("Acme") << QStringList();
    QTest::addRow("other letter case") << QStringList{QStringLiteral("Acme Ltd")} << QStringLiteral("acme LTD")
                                       << QStringList{QStringLiteral("Acme Ltd")};
    // Case folding must reach past ASCII: "ü" and "Ü" count as the same letter.
    QTest::addRow("beyond ASCII") << QStringList{QStringLiteral("Müller")} << QStringLiteral("MÜLLER")
                                  << QStringList{QStringLiteral("Müller")};
    // Of "Acme" and "ACME" each means its own client.
    QTest::addRow("stored exactly beside a twin")
        << QStringList{QStringLiteral("Acme"), QStringLiteral("ACME")} << QStringLiteral("ACME") << QStringList();
    // The expected list puts "ACME" before "acme", although "acme" was seeded first, and leaves
    // out the unrelated "Bravo".
    QTest::addRow("two twins, in list order")
        << QStringList{QStringLiteral("acme"), QStringLiteral("Bravo"), QStringLiteral("ACME")}
        << QStringLiteral("Acme") << QStringList{QStringLiteral("ACME"), QStringLiteral("acme")};
}

void tst_SimilarClientQuestion::storedTwins()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, name);
    QFETCH(QStringList, twins);

    seed(stored);
    // storedTwins() is static and reads the store directly, so it is checked without any dialog.
    QCOMPARE(SimilarClientQuestion::storedTwins(*m_temp->store(), name), twins);
}

// Each row names the button the answerer clicks and the name ask() must return. In button text,
// "&&" is how a literal "&" appears.
void tst_SimilarClientQuestion::everyTwinIsOffered_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<std::optional<QString>>("chosen");

    QTest::addRow("the first") << QStringLiteral("Use \"CHEN && CHEN\"")
                               << std::optional<QString>(QStringLiteral("CHEN & CHEN"));
    QTest::addRow("the second") << QStringLiteral("Use \"chen && chen\"")
                                << std::optional<QString>(QStringLiteral("chen & chen"));
    // Creating returns the name exactly as it was asked about, with its own mix of letter case.
    QTest::addRow("a third client") << QStringLiteral("Create \"Chen && Chen\"")
                                    << std::optional<QString>(QStringLiteral("Chen & Chen"));
}

// Both twins are offered, and the "&" of a business name shows on the
// buttons instead of marking a shortcut.
void tst_SimilarClientQuestion::everyTwinIsOffered()
{
    QFETCH(QString, button);
    QFETCH(std::optional<QString>, chosen);

    // Two stored names that differ only in case; both are twins of the "Chen & Chen" asked about
    // below.
    seed({QStringLiteral("chen & chen"), QStringLiteral("CHEN & CHEN")});
    QWidget parent;
    ModalAnswerer answerer;
    // The button is chosen before ask() is called, because ask() returns only once its box has
    // been answered.
    answerer.clickButton(button);
    QCOMPARE(SimilarClientQuestion::ask(&parent, m_temp->store(), QStringLiteral("Chen & Chen")), chosen);
    // Exactly one box must appear, even with two twins to offer.
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().text,
             QStringLiteral("Clients named \"CHEN & CHEN\", \"chen & chen\" are stored. "
                            "Did you mean one of them?"));
    // "&&" shows as "&"; no button takes a letter of a name as its shortcut.
    QCOMPARE(answerer.last().buttons,
             (QStringList{QStringLiteral("Use \"CHEN && CHEN\""), QStringLiteral("Use \"chen && chen\""),
                          QStringLiteral("Cancel"), QStringLiteral("Create \"Chen && Chen\"")}));
    // QKeySequence::mnemonic() returns the shortcut that a lone "&" would give. Every label must
    // give none, so the "&&" escaping must hold on each button, Cancel included.
    for (const QString &text : answerer.last().buttons)
        QVERIFY2(QKeySequence::mnemonic(text).isEmpty(), qPrintable(text));
}

// Clicking create returns the name exactly as typed, spaces kept, while the button label shows it
// trimmed. Cancelling returns an empty optional.
void tst_SimilarClientQuestion::askFindsTwinStoredElsewhere_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<std::optional<QString>>("chosen");

    QTest::addRow("the stored client meant")
        << QStringLiteral("Use \"Acme Ltd\"") << std::optional<QString>(QStringLiteral("Acme Ltd"));
    QTest::addRow("a new client, as typed")
        << QStringLiteral("Create \"acme ltd\"") << std::optional<QString>(QStringLiteral(" acme ltd "));
    QTest::addRow("cancelled") << QStringLiteral("Cancel") << std::optional<QString>();
}

void tst_SimilarClientQuestion::askFindsTwinStoredElsewhere()
{
    QFETCH(QString, button);
    QFETCH(std::optional<QString>, chosen);

    // Another program stores the client after this store loaded.
    {
        // A second store opened on the same file writes "Acme Ltd" after m_temp has loaded. The
        // row passes only if ask() sees clients added to the file since then. The block ends this
        // store before ask() runs.
        skills::CredentialStore other;
        QString error;
        QVERIFY2(other.loadFromFile(m_temp->path(), &error), qPrintable(error));
        skills::ClientProfile profile;
        profile.name = QStringLiteral("Acme Ltd");
        profile.services.insert(QStringLiteral("xero"), testdata::credential(QStringLiteral("xero-id")));
        QVERIFY2(other.addOrUpdateClient(profile, &error), qPrintable(error));
    }

    QWidget parent;
    ModalAnswerer answerer;
    answerer.clickButton(button);
    // The name asked about has extra spaces and is in lower case, yet it must still match "Acme
    // Ltd" as a twin.
    QCOMPARE(SimilarClientQuestion::ask(&parent, m_temp->store(), QStringLiteral(" acme ltd ")), chosen);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("Similar client stored"));
    QCOMPARE(answerer.last().text, QStringLiteral("A client named \"Acme Ltd\" is stored. Did you mean that client?"));
    // Plain text, so a client name containing markup characters is shown as written.
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
}

QTEST_MAIN(tst_SimilarClientQuestion)
#include "tst_similarclientquestion.moc"
