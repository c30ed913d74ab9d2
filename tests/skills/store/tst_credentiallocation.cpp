/*
 * Tests the skills functions that decide where the credentials database lives: a per-user default
 * under the generic config location, a path relative to the program's folder, and the
 * -c/--credentials option. credentialPathFrom resolves a value from the option first, then the
 * TALLYFORGE_CREDENTIALS variable, then the caller's fallback, and treats an empty value as
 * absent. cleanup resets the organization and application names after every test, because
 * defaultCredentialPath may set them and they are process-wide.
 */
#include "skills/store/credentiallocation.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

class tst_CredentialLocation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void defaultPathFillsOnlyEmptyNames();
    void programRelativePathIsBesideBin();
    void credentialsOption_data();
    void credentialsOption();
    void helpNamesTheDefault();
};

void tst_CredentialLocation::cleanup()
{
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QString());
}

void tst_CredentialLocation::defaultPathFillsOnlyEmptyNames()
{
    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    QVERIFY(!configHome.isEmpty());

    // With no organization name set, defaultCredentialPath fills in a fixed one and keeps the
    // application name; the path places the organization folder and then the application folder
    // under the config home.
    QCoreApplication::setOrganizationName(QString());
    QCoreApplication::setApplicationName(QStringLiteral("probe-app"));
    QCOMPARE(skills::defaultCredentialPath(), configHome + QStringLiteral("/Quorvane/probe-app/credentials.sqlite"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Quorvane"));
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("probe-app"));

    // An organization name that is already set is kept, and the path follows both names as given,
    // spaces included.
    QCoreApplication::setOrganizationName(QStringLiteral("Other Org"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    const QString path = skills::defaultCredentialPath();
    QCOMPARE(path, configHome + QStringLiteral("/Other Org/tallyforge/credentials.sqlite"));
    QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Other Org"));
    // Creating the directory is left to the store.
    QVERIFY(!QFileInfo::exists(QFileInfo(path).path()));
}

void tst_CredentialLocation::programRelativePathIsBesideBin()
{
    // Both sides go through cleanPath so the .. is resolved and a doubled separator cannot make
    // equal paths compare unequal.
    const QString expected =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../config/credentials.sqlite"));
    QCOMPARE(QDir::cleanPath(skills::programRelativeCredentialPath()), expected);
}

void tst_CredentialLocation::credentialsOption_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("expected");
    // A null QString in the environment column marks rows that run with the variable unset.
    const QString none;
    const QString fromEnvironment = QStringLiteral("postgresql://ops@db.internal/tallyforge");
    // <default> stands for the fallback passed to credentialPathFrom, so a row that expects it
    // shows that neither the option nor the environment supplied a value.
    QTest::addRow("absent") << QStringList{} << none << QStringLiteral("<default>");
    QTest::addRow("short") << QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/a.sqlite")} << none
                           << QStringLiteral("/tmp/a.sqlite");
    QTest::addRow("long") << QStringList{QStringLiteral("--credentials"), QStringLiteral("b.sqlite")} << none
                          << QStringLiteral("b.sqlite");
    // The = form must keep the space inside the value, since the whole argument is one element of
    // the list.
    QTest::addRow("long with =") << QStringList{QStringLiteral("--credentials=c d.sqlite")} << none
                                 << QStringLiteral("c d.sqlite");
    // An explicit empty value counts as absent and falls through to the fallback instead of
    // yielding an empty path.
    QTest::addRow("empty value") << QStringList{QStringLiteral("--credentials"), QString()} << none
                                 << QStringLiteral("<default>");
    QTest::addRow("environment when absent") << QStringList{} << fromEnvironment << fromEnvironment;
    // An empty -c value falls through to the environment in the same way.
    QTest::addRow("environment when empty")
        << QStringList{QStringLiteral("-c"), QString()} << fromEnvironment << fromEnvironment;
    QTest::addRow("option over environment") << QStringList{QStringLiteral("-c"), QStringLiteral("/tmp/a.sqlite")}
                                             << fromEnvironment << QStringLiteral("/tmp/a.sqlite");
}

void tst_CredentialLocation::credentialsOption()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, environment);
    QFETCH(QString, expected);
    // Empty in the data means unset, so a variable left by an earlier row or by the shell cannot
    // leak into this one.
    if (environment.isEmpty())
        qunsetenv("TALLYFORGE_CREDENTIALS");
    else
        qputenv("TALLYFORGE_CREDENTIALS", environment.toUtf8());
    // The guard unsets the variable however the test leaves, including through a failed QCOMPARE,
    // so later rows and tests start without it.
    const auto restore = qScopeGuard([] { qunsetenv("TALLYFORGE_CREDENTIALS"); });

    const QCommandLineOption option = skills::credentialsOption();
    QCOMPARE(option.names(), (QStringList{QStringLiteral("c"), QStringLiteral("credentials")}));
    QCOMPARE(option.description(), QStringLiteral("Path to the shared credentials database file."));
    QCOMPARE(option.valueName(), QStringLiteral("file"));
    // The option carries no default value, so the parser reports a value only when one was given
    // and credentialPathFrom applies the environment and fallback itself.
    QVERIFY(option.defaultValues().isEmpty());

    QCommandLineParser parser;
    parser.addOption(option);
    // The first list element is taken as the program name, which QCommandLineParser::parse skips.
    QVERIFY2(parser.parse(QStringList{QStringLiteral("program")} + arguments), qPrintable(parser.errorText()));
    QCOMPARE(skills::credentialPathFrom(parser, option, QStringLiteral("<default>")), expected);
}

void tst_CredentialLocation::helpNamesTheDefault()
{
    // What a program opens without -c, as its --help (and manual page) says.
    const QString shared = skills::credentialsOption(skills::programRelativeCredentialPath()).description();
    // Given the program-relative path, the description ends by naming the variable and then
    // describing the config folder one level above the program, rather than printing an absolute
    // path.
    QVERIFY2(shared.endsWith(QStringLiteral("TALLYFORGE_CREDENTIALS, else config/credentials.sqlite one level above "
                                            "this program's folder.")),
             qPrintable(shared));
    // A default under the home directory is shown with ~ in place of the home path.
    const QString own =
        skills::credentialsOption(QDir::homePath() + QStringLiteral("/.config/x/credentials.sqlite")).description();
    QVERIFY2(own.endsWith(QStringLiteral("else ~/.config/x/credentials.sqlite.")), qPrintable(own));
}

QTEST_GUILESS_MAIN(tst_CredentialLocation)
#include "tst_credentiallocation.moc"
