#include "tests/support/testenvironment.h"

#include <QFileInfo>
#include <QProcessEnvironment>
#include <QTest>

// --help and --version of the windowed programs on a machine without a
// display: over ssh, in a script, or for the manual pages.
class tst_InformationOptions : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void answeredWithoutDisplay_data();
    void answeredWithoutDisplay();
};

void tst_InformationOptions::answeredWithoutDisplay_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("expected"); // in standard output
    for (const char *program : {"ledgerprobe", "rosterprobe", "patrondesk", "setupwizard", "specbench"}) {
        const QString name = QString::fromLatin1(program);
        QTest::addRow("%s --help", program) << name << QStringList{QStringLiteral("--help")} << QByteArray("Usage: ");
        QTest::addRow("%s --version", program)
            << name << QStringList{QStringLiteral("--version")} << QByteArray(" 1.0.0\n");
    }
    // Read as the program reads it: a value that looks like an option is a value.
    QTest::addRow("with -c first") << QStringLiteral(
        "patrondesk") << QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/x.sqlite"), QStringLiteral("-h")}
                                   << QByteArray("--credentials <file>");
    QTest::addRow("specbench -p first") << QStringLiteral(
        "specbench") << QStringList{QStringLiteral("--path"), QStringLiteral("/tmp"), QStringLiteral("--help")}
                                        << QByteArray("--path <path>");
}

void tst_InformationOptions::answeredWithoutDisplay()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, expected);

    const QString path = testenv::program(program);
    if (!QFileInfo(path).isExecutable())
        QSKIP("the program is not built");
    // The platform a desktop session would use, with no display to reach.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));

    const testenv::RunResult result = testenv::run(path, arguments, QByteArray(), 60000, environment);
    QVERIFY(result.finished);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QVERIFY2(result.out.contains(expected), result.out.constData());
}

QTEST_GUILESS_MAIN(tst_InformationOptions)
#include "tst_informationoptions.moc"
