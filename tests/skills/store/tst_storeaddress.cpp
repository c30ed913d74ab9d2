/*
 * Data-driven Qt tests for StoreAddress, which reads a credential store address either as a plain
 * file path or as a PostgreSQL URI. Each test slot has a matching _data slot, and QTest runs the
 * test once per row; QFETCH pulls columns by the names and types given to addColumn. The tests
 * cover accepted forms, refused forms and their messages, the keyword string built for the driver,
 * and the two ways an address is shown. They also check that the shown form parses back to the
 * same place.
 */
#include "skills/store/storeaddress.h"

#include <QTest>

using skills::StoreAddress;

class tst_StoreAddress : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parses_data();
    void parses();
    void refuses_data();
    void refuses();
    void connectOptionsKeepEachValueWhole_data();
    void connectOptionsKeepEachValueWhole();
    void shownReadably_data();
    void shownReadably();
};

void tst_StoreAddress::parses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("database");
    QTest::addColumn<QStringList>("options");

    // File rows leave the URI columns empty with port -1, since parses() returns before comparing
    // them.
    QTest::newRow("file") << "/srv/team/credentials.sqlite" << false << ""
                          << "" << -1 << "" << QStringList();
    // A colon after a letter still yields a file, so a colon alone does not make the text a URI.
    QTest::newRow("file with a colon") << "C:relative.sqlite" << false << ""
                                       << "" << -1 << "" << QStringList();
    QTest::newRow("full") << "postgresql://ops@db.internal:6432/tallyforge?sslmode=verify-full" << true << "ops"
                          << "db.internal" << 6432 << "tallyforge"
                          << QStringList{QStringLiteral("sslmode=verify-full")};
    // With an empty host after the @, the host comes from the host parameter, and that parameter
    // does not stay in options.
    QTest::newRow("socket directory") << "postgresql://postgres@/tallyforge_test?host=/tmp/pg" << true << "postgres"
                                      << "/tmp/pg" << -1 << "tallyforge_test" << QStringList();
    // The shorter postgres scheme is accepted too; with no user or host given they stay empty and
    // the port stays -1.
    QTest::newRow("short scheme, defaults") << "postgres:///team" << true << ""
                                            << "" << -1 << "team" << QStringList();
}

void tst_StoreAddress::parses()
{
    QFETCH(QString, text);
    QFETCH(bool, postgres);
    QFETCH(QString, user);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, database);
    QFETCH(QStringList, options);

    StoreAddress address;
    QString error;
    // qPrintable(error) puts the parser's message into the failure report.
    QVERIFY2(StoreAddress::parse(text, &address, &error), qPrintable(error));
    QCOMPARE(address.kind == StoreAddress::Kind::Postgres, postgres);
    // A file address is kept verbatim, and its shown form is the same text.
    if (!postgres) {
        QCOMPARE(address.path, text);
        QCOMPARE(address.displayText(), text);
        return;
    }
    QCOMPARE(address.user, user);
    QCOMPARE(address.host, host);
    QCOMPARE(address.port, port);
    QCOMPARE(address.database, database);
    QCOMPARE(address.options, options);
    // What the programs show reads back to the same place.
    StoreAddress again;
    // Only host and database are compared after reparsing the shown form.
    QVERIFY(StoreAddress::parse(address.displayText(), &again, &error));
    QCOMPARE(again.host, host);
    QCOMPARE(again.database, database);
}

void tst_StoreAddress::refuses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");

    // Each message only has to appear somewhere in the error, since refuses() uses contains().
    QTest::newRow("password in the URI") << "postgresql://ops:fake-pw@db/team"
                                         << "must not hold a password";
    QTest::newRow("password parameter") << "postgresql://db/team?password=fake-pw"
                                        << "cannot be used: password";
    QTest::newRow("other scheme") << "mysql://db/team"
                                  << "Unsupported credential store address";
    QTest::newRow("no database") << "postgresql://db"
                                 << "must name one database";
    QTest::newRow("bad port") << "postgresql://db/team?port=x"
                              << "not a number";
    QTest::newRow("ssl key password") << "postgresql://db/team?sslpassword=fake-pw"
                                      << "cannot be used: sslpassword";
    // %3B decodes to ";", which is refused because connectOptions() separates keywords with ";".
    QTest::newRow("semicolon in a value") << "postgresql://db/team?application_name=a%3Bdbname%3Dother"
                                          << "application_name holds a \";\"";
}

void tst_StoreAddress::refuses()
{
    QFETCH(QString, text);
    QFETCH(QString, message);
    StoreAddress address;
    QString error;
    QVERIFY(!StoreAddress::parse(text, &address, &error));
    QVERIFY2(error.contains(message), qPrintable(error));
    // No refusal may echo the password value back in its message.
    QVERIFY2(!error.contains(QLatin1String("fake-pw")), qPrintable(error));
}

void tst_StoreAddress::connectOptionsKeepEachValueWhole_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");

    // The defaults follow any given options, in exactly this order, each value in single quotes.
    const QString defaults = QStringLiteral("client_encoding='UTF8';connect_timeout='10';application_name='tallyforge';"
                                            "options='-c lock_timeout=10s -c statement_timeout=60s'");
    QTest::newRow("none given") << "postgresql:///team" << defaults;
    // Unquoted, the space would start a second keyword naming another database.
    QTest::newRow("space in a value")
        << "postgresql:///team?application_name=x%20dbname%3Dother"
        << "application_name='x dbname=other';client_encoding='UTF8';connect_timeout='10';"
           "options='-c lock_timeout=10s -c statement_timeout=60s'";
    // Inside the quotes a quote becomes \' and a backslash becomes \\, so o'k\x is written
    // o\'k\\x; the given option comes before the defaults.
    QTest::newRow("quote and backslash") << "postgresql:///team?sslrootcert=%2Fca%2Fo'k%5Cx.pem"
                                         << QStringLiteral("sslrootcert='/ca/o\\'k\\\\x.pem';") + defaults;
    // A given connect_timeout replaces the default in place. The URI's options text is appended
    // after the default -c settings, so its lock_timeout=2s comes after the default lock_timeout.
    QTest::newRow("own time-outs win") << "postgresql:///team?connect_timeout=3&options=-c%20lock_timeout%3D2s"
                                       << "connect_timeout='3';client_encoding='UTF8';application_name='tallyforge';"
                                          "options='-c lock_timeout=10s -c statement_timeout=60s -c lock_timeout=2s'";
    // The driver reads the server's words as UTF-8, whatever the URI asks.
    QTest::newRow("other client encoding") << "postgresql:///team?client_encoding=LATIN1" << defaults;
}

void tst_StoreAddress::shownReadably_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("passedOn"); // displayText(): still the same address
    QTest::addColumn<QString>("readable"); // readableText(): no %xx

    // displayText() decodes %2F in query values, so both columns show /tmp/pg.
    QTest::newRow("socket directory") << "postgresql://postgres@/tallyforge_test?host=%2Ftmp%2Fpg"
                                      << "postgresql://postgres@/tallyforge_test?host=/tmp/pg"
                                      << "postgresql://postgres@/tallyforge_test?host=/tmp/pg";
    // displayText() decodes %2F and %3D but keeps %20, while readableText() also turns %20 into a
    // space.
    QTest::newRow("certificate and lock time-out")
        << "postgresql://ops@db:6432/tf?sslrootcert=%2Fetc%2Fca.pem&options=-c%20lock_timeout%3D3s"
        << "postgresql://ops@db:6432/tf?sslrootcert=/etc/ca.pem&options=-c%20lock_timeout=3s"
        << "postgresql://ops@db:6432/tf?sslrootcert=/etc/ca.pem&options=-c lock_timeout=3s";
    // Percent-encoded UTF-8 stays encoded when passed on and is decoded only for reading.
    QTest::newRow("accented names") << "postgresql://j%C3%BCrgen@db/z%C3%BCrich"
                                    << "postgresql://j%C3%BCrgen@db/z%C3%BCrich"
                                    << QString::fromUtf8("postgresql://jürgen@db/zürich");
    // File paths are never decoded, so the space and %41 survive in both forms.
    QTest::newRow("file") << "/srv/a b/%41.sqlite"
                          << "/srv/a b/%41.sqlite"
                          << "/srv/a b/%41.sqlite";
}

void tst_StoreAddress::shownReadably()
{
    QFETCH(QString, text);
    QFETCH(QString, passedOn);
    QFETCH(QString, readable);
    StoreAddress address;
    QString error;
    QVERIFY2(StoreAddress::parse(text, &address, &error), qPrintable(error));
    QCOMPARE(address.displayText(), passedOn);
    QCOMPARE(address.readableText(), readable);
    // The static readable() works on text alone and must agree with readableText() of the parsed
    // address.
    QCOMPARE(StoreAddress::readable(passedOn), readable);
    StoreAddress again;
    // Reparsing the passed-on form must give identical options, so displayText() loses nothing the
    // parser keeps.
    QVERIFY2(StoreAddress::parse(passedOn, &again, &error), qPrintable(error));
    QCOMPARE(again.readableText(), readable);
    QCOMPARE(again.options, address.options);
}

void tst_StoreAddress::connectOptionsKeepEachValueWhole()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    StoreAddress address;
    QString error;
    QVERIFY2(StoreAddress::parse(text, &address, &error), qPrintable(error));
    // The comparison is exact, so the order of keywords and their quoting both matter.
    QCOMPARE(address.connectOptions(), expected);
}

// QTEST_GUILESS_MAIN runs the tests without a GUI, and the .moc include is needed because Q_OBJECT
// is declared in this .cpp.
QTEST_GUILESS_MAIN(tst_StoreAddress)
#include "tst_storeaddress.moc"
