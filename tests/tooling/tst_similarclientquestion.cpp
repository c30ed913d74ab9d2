#include "tests/support/credentialbuilders.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tooling/similarclientquestion.h"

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
    void storedTwin_data();
    void storedTwin();
    void askFindsTwinStoredElsewhere_data();
    void askFindsTwinStoredElsewhere();

private:
    void seed(const QStringList &names);

    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_SimilarClientQuestion::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_SimilarClientQuestion::cleanup()
{
    m_temp.reset();
}

void tst_SimilarClientQuestion::seed(const QStringList &names)
{
    for (const QString &name : names)
        m_temp->seed(name, {{QStringLiteral("xero"), testdata::credential(QStringLiteral("xero-id"))}});
}

void tst_SimilarClientQuestion::storedTwin_data()
{
    QTest::addColumn<QStringList>("stored");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("twin");

    QTest::addRow("none stored") << QStringList() << QStringLiteral("Acme") << QString();
    QTest::addRow("another name") << QStringList{QStringLiteral("Acme")} << QStringLiteral("Acme Bakery") << QString();
    QTest::addRow("stored exactly") << QStringList{QStringLiteral("Acme")} << QStringLiteral("Acme") << QString();
    QTest::addRow("other letter case") << QStringList{QStringLiteral("Acme Ltd")} << QStringLiteral("acme LTD")
                                       << QStringLiteral("Acme Ltd");
    QTest::addRow("beyond ASCII") << QStringList{QStringLiteral("Müller")} << QStringLiteral("MÜLLER")
                                  << QStringLiteral("Müller");
    // Of "Acme" and "ACME" each means its own client.
    QTest::addRow("stored exactly beside a twin")
        << QStringList{QStringLiteral("Acme"), QStringLiteral("ACME")} << QStringLiteral("ACME") << QString();
    QTest::addRow("the first twin in list order") << QStringList{QStringLiteral("acme"), QStringLiteral("Acme")}
                                                  << QStringLiteral("ACME") << QStringLiteral("Acme");
}

void tst_SimilarClientQuestion::storedTwin()
{
    QFETCH(QStringList, stored);
    QFETCH(QString, name);
    QFETCH(QString, twin);

    seed(stored);
    QCOMPARE(SimilarClientQuestion::storedTwin(*m_temp->store(), name), twin);
}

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
    QCOMPARE(SimilarClientQuestion::ask(&parent, m_temp->store(), QStringLiteral(" acme ltd ")), chosen);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().title, QStringLiteral("Similar client stored"));
    QCOMPARE(answerer.last().text, QStringLiteral("A client named \"Acme Ltd\" is stored. Did you mean that client?"));
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
}

QTEST_MAIN(tst_SimilarClientQuestion)
#include "tst_similarclientquestion.moc"
