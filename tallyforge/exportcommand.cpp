/*
 * Implements the export subcommand. checkArguments() refuses more than one FILE and refuses
 * secrets bound for standard output. executeWithStore() reads the API key (only with
 * --include-secrets), the renewal records and the clients, serialises them with
 * TransferDocument::write, and sends the bytes to standard output or to writeFile().
 * readRenewals() joins the store's last renewals with its refresh-token receipt times by client
 * and service, so each set that has either one appears as one record. writeFile() replaces FILE
 * through a temporary file and a rename.
 */
#include "tallyforge/exportcommand.h"

#include "skills/store/credentialstore.h"
#include "tallyforge/transferdocument.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryFile>

#include <cstdio>

namespace tallyforge {

namespace {

bool toStandardOutput(const QString &path)
{
    // An empty path (no FILE given) and "-" both mean standard output.
    return path.isEmpty() || path == QLatin1String("-");
}

} // namespace

ExportCommand::ExportCommand()
    : StoreCommand(QStringLiteral("export"), tr("write the clients as a JSON document"),
                   tr("[--include-secrets] [FILE]"),
                   tr("Writes every client and its sets, with each set's last renewal and when its refresh token "
                      "was received, as a versioned JSON document, to FILE or standard output. "
                      "Secrets and tokens are left out unless --include-secrets is given; then FILE is required and "
                      "is created readable by its owner only."),
                   {})
    , m_secrets(QStringLiteral("include-secrets"), tr("Include client secrets, tokens and the broker API key."))
{
    addOption(m_secrets);
    addPositionalArgument(QStringLiteral("FILE"), tr("Where to write (default: standard output)."),
                          QStringLiteral("[FILE]"));
}

std::optional<int> ExportCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(context, tr("export takes at most one FILE"));
    // This uses the same rule as the write itself, so "-" with --include-secrets is refused as
    // well.
    if (parser.isSet(m_secrets) && toStandardOutput(positional.value(0)))
        return usageError(context, tr("--include-secrets needs a FILE: secrets never go to standard output"));
    return std::nullopt;
}

int ExportCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &)
{
    const QString path = parser.positionalArguments().value(0);
    const bool withSecrets = parser.isSet(m_secrets);
    QString error;
    // Without --include-secrets the key is not read at all, and error stays empty.
    const QString apiKey = withSecrets ? context.store().getAPIKey(&error) : QString();
    if (!error.isEmpty())
        return context.fail(error);
    QList<skills::RenewalRecord> renewals;
    if (!readRenewals(context, &renewals))
        return 2;
    // The document is stamped with the current UTC time.
    const QByteArray document = TransferDocument::write(context.store().clients(), renewals, withSecrets, apiKey,
                                                        QDateTime::currentDateTimeUtc());
    if (toStandardOutput(path))
        return context.writeRaw(document) ? 0 : context.fail(tr("Cannot write to standard output"));
    return writeFile(context, path, document);
}

bool ExportCommand::readRenewals(CommandContext &context, QList<skills::RenewalRecord> *renewals) const
{
    // A set whose refresh token arrived but that was never renewed has a
    // receipt and no log row: it goes as a record without a renewal.
    QString error;
    *renewals = context.store().lastRenewals(&error);
    QHash<QPair<QString, QString>, QDateTime> receipts;
    // Receipts are read only if the renewals were read, so the first error is the one reported.
    if (error.isEmpty())
        receipts = context.store().refreshTokenTimes(&error);
    if (!error.isEmpty()) {
        context.fail(error);
        return false;
    }
    for (skills::RenewalRecord &record : *renewals)
        record.refreshTokenAt = receipts.take({record.client, record.service});
    // For example, receipts for (a, xero) and (a, qbo) with only (a, xero) renewed: the xero
    // record gets its time, and one receipt-only record is appended for qbo.
    for (auto it = receipts.cbegin(); it != receipts.cend(); ++it) {
        skills::RenewalRecord record;
        record.client = it.key().first;
        record.service = it.key().second;
        record.refreshTokenAt = it.value();
        renewals->append(record);
    }
    return true;
}

int ExportCommand::writeFile(CommandContext &context, const QString &path, const QByteArray &document) const
{
    // Written beside FILE (created owner-only) and renamed over it, so no
    // moment exists in which the secrets sit in a file others may read,
    // whatever mode an earlier FILE had.
    const QFileInfo target(path);
    // The temporary file is created in FILE's own directory, so the rename below stays within one
    // directory.
    QTemporaryFile file(QDir(target.absolutePath()).filePath(QStringLiteral(".tallyforge-export-XXXXXX")));
    if (!file.open())
        return context.fail(tr("Cannot write %1: %2").arg(path, file.errorString()));
    if (file.write(document) != document.size() || !file.flush())
        return context.fail(tr("Cannot write %1: %2").arg(path, file.errorString()));
    // Auto-removal is turned off so the renamed file survives; if the rename fails, the temporary
    // file is removed by hand below.
    file.setAutoRemove(false);
    if (::rename(QFile::encodeName(file.fileName()).constData(),
                 QFile::encodeName(target.absoluteFilePath()).constData())
        != 0) {
        QFile::remove(file.fileName());
        return context.fail(tr("Cannot write %1").arg(path));
    }
    // The message goes to standard error, with %n choosing singular or plural from the store's
    // client count.
    context.err() << tr("Exported %n client(s) to %1", nullptr, int(context.store().clients().size())).arg(path)
                  << '\n';
    return 0;
}

} // namespace tallyforge
