/*
 * Checks how ServiceEndpoints reads TALLYFORGE_ENDPOINTS. The value is made of semicolon-separated
 * name=address items; empty items are skipped and items for other names leave XeroToken at its
 * built-in URL. An unknown name, or an item without '=', produces a problem text that quotes it
 * and lists every known item. In that case the named URLs resolve to empty, even those from
 * correctly named items, and a Deputy endpoint is refused.
 */
#include "skills/net/serviceendpoints.h"

#include <QTest>

using skills::ServiceEndpoints;

// A mistake in TALLYFORGE_ENDPOINTS must never leave a service at its real
// address when the person meant a stand-in.
class tst_ServiceEndpoints : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs after every row, so no row's value carries over into the next.
    void cleanup() { qunsetenv("TALLYFORGE_ENDPOINTS"); }
    void setting_data();
    void setting();
};

void tst_ServiceEndpoints::setting_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QString>("problemNames"); // empty: no problem
    QTest::addColumn<QString>("xeroToken");

    const QString builtIn = ServiceEndpoints::builtIn(ServiceEndpoints::XeroToken);
    QTest::addRow("unset") << QByteArray() << QString() << builtIn;
    QTest::addRow("a stand-in") << QByteArray("xero-token=http://127.0.0.1:9/token") << QString()
                                << QStringLiteral("http://127.0.0.1:9/token");
    // "deputy-loopback" is accepted as a known item and raises no problem.
    QTest::addRow("another item only") << QByteArray("broker=http://127.0.0.1:9/v1/broker;deputy-loopback=1")
                                       << QString() << builtIn;
    // Bracketed IPv6 loopback addresses are accepted.
    QTest::addRow("empty items between") << QByteArray(";;xero-token=http://[::1]:9/t;") << QString()
                                         << QStringLiteral("http://[::1]:9/t");
    QTest::addRow("misspelt name") << QByteArray("xero-tokn=http://127.0.0.1:9/token") << QStringLiteral("xero-tokn")
                                   << QString();
    // The correctly named xero-token item is voided too, so its expected URL is empty.
    QTest::addRow("misspelt beside a good one")
        << QByteArray("xero-token=http://127.0.0.1:9/token;brokr=http://127.0.0.1:9/b") << QStringLiteral("brokr")
        << QString();
    // An item without '=' is quoted whole, as if it were the name.
    QTest::addRow("no equals sign") << QByteArray("http://127.0.0.1:9/token")
                                    << QStringLiteral("http://127.0.0.1:9/token") << QString();
    // No problem text is given here, yet the address is refused and XeroToken resolves to empty.
    QTest::addRow("unsafe address") << QByteArray("xero-token=http://192.0.2.1/token") << QString() << QString();
}

void tst_ServiceEndpoints::setting()
{
    QFETCH(QByteArray, value);
    QFETCH(QString, problemNames);
    QFETCH(QString, xeroToken);
    // Only the "unset" row has a null value; an empty but non-null value would still be set.
    if (!value.isNull())
        qputenv("TALLYFORGE_ENDPOINTS", value);

    const QString problem = ServiceEndpoints::settingProblem();
    if (problemNames.isEmpty()) {
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    } else {
        QVERIFY2(problem.contains(u'"' + problemNames + u'"'), qPrintable(problem));
        // The known names are given so the mistake can be put right.
        for (const QString &known : ServiceEndpoints::knownItems())
            QVERIFY2(problem.contains(known), qPrintable(problem));
        // No address at all, not the built-in one: nothing may be sent.
        QCOMPARE(ServiceEndpoints::url(ServiceEndpoints::Broker), QString());
        QVERIFY(!ServiceEndpoints::deputyEndpointProblem(QStringLiteral("https://acme.au.deputy.com")).isEmpty());
    }
    QCOMPARE(ServiceEndpoints::url(ServiceEndpoints::XeroToken), xeroToken);
}

QTEST_GUILESS_MAIN(tst_ServiceEndpoints)
#include "tst_serviceendpoints.moc"
