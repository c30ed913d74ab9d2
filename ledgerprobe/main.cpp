#include "ledgerprobe/quickbookswindow.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QObject::tr("QuickBooks connection diagnostic tool"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = skills::credentialsOption();
    parser.addOption(credentials);
    parser.process(app);

    const QString path = skills::credentialPathFrom(parser, credentials, skills::defaultCredentialPath());

    skills::CredentialStore store;
    QString error;
    if (!path.isEmpty() && !store.loadFromFile(path, &error))
        tooling::PlainTextBox::warning(nullptr, QObject::tr("Credentials not loaded"),
                                       tooling::PlainTextBox::clipped(error));

    QuickBooksWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
