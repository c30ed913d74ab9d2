#include "tooling/windowprogram.h"

#include "skills/common/informationoptions.h"
#include "skills/common/version.h"
#include "skills/net/serviceendpoints.h"
#include "skills/store/credentiallocation.h"
#include "skills/store/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QWidget>

namespace tooling {

WindowProgram::WindowProgram(const QString &program, const QString &description)
    : m_program(program)
    , m_versionName(program)
    , m_description(description)
{ }

void WindowProgram::setWindow(Database database, WithoutStore without, const StoreWindow &makeWindow)
{
    m_onStore = true;
    m_database = database;
    m_without = without;
    m_storeWindow = makeWindow;
}

void WindowProgram::setWindow(const QList<QCommandLineOption> &options, const PlainWindow &makeWindow)
{
    m_onStore = false;
    m_options = options;
    m_plainWindow = makeWindow;
}

int WindowProgram::exec(int &argc, char **argv) const
{
    // Answered without a display, which a QApplication would need.
    const QList<QCommandLineOption> accepted =
        m_onStore ? QList<QCommandLineOption>{skills::credentialsOption()} : m_options;
    if (skills::asksOnlyForInformation(argc, argv, accepted)) {
        QCoreApplication application(argc, argv);
        QCommandLineParser parser;
        readCommandLine(QCoreApplication::arguments(), &parser);
        return 0;
    }

    QApplication application(argc, argv);
    return run(QCoreApplication::arguments());
}

int WindowProgram::run(const QStringList &arguments) const
{
    // Window lists, and a desktop matching a window to its menu entry, go by
    // the name the program is installed under.
    QGuiApplication::setApplicationDisplayName(m_program);
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyforge-") + m_program);

    QCommandLineParser parser;
    const QString path = readCommandLine(arguments, &parser);
    // A misspelt item would leave its service at the real address: nothing
    // starts until the setting is put right.
    const QString endpoints = skills::ServiceEndpoints::settingProblem();
    if (!endpoints.isEmpty()) {
        PlainTextBox::critical(nullptr, tr("Outside addresses"), endpoints);
        return 2;
    }
    if (!m_onStore) {
        const std::unique_ptr<QWidget> window = m_plainWindow(parser);
        return showUntilClosed(window.get());
    }

    skills::CredentialStore store;
    if (!openCredentialStore(&store, path, m_without) && m_without == WithoutStore::Stop)
        return 1;
    // Made after the store, so gone before it.
    const std::unique_ptr<QWidget> window = m_storeWindow(&store);
    return showUntilClosed(window.get());
}

QString WindowProgram::readCommandLine(const QStringList &arguments, QCommandLineParser *parser) const
{
    // --version answers as the program is called, even by one that then runs
    // under the suite's names.
    QCoreApplication::setApplicationName(m_versionName);
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    parser->setApplicationDescription(m_description);
    parser->addHelpOption();
    parser->addVersionOption();
    if (!m_onStore) {
        parser->addOptions(m_options);
        parser->process(arguments);
        return QString();
    }

    const QString fallback =
        m_database == Database::PerUser ? skills::perUserCredentialPath() : skills::programRelativeCredentialPath();
    const QCommandLineOption credentials = skills::credentialsOption(fallback);
    parser->addOption(credentials);
    parser->process(arguments);
    if (m_database == Database::PerUser) {
        // Where its per-user files (the log) live, shared with the other
        // programs on that database.
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
        QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    }
    return skills::credentialPathFrom(*parser, credentials, fallback);
}

int WindowProgram::showUntilClosed(QWidget *window) const
{
    if (m_windowSize.isValid())
        window->resize(m_windowSize);
    window->show();
    return QApplication::exec();
}

} // namespace tooling
