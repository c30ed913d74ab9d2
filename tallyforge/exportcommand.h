#ifndef TALLYFORGE_EXPORTCOMMAND_H
#define TALLYFORGE_EXPORTCOMMAND_H

#include "skills/store/renewalrecord.h"
#include "tallyforge/storecommand.h"

#include <QByteArray>
#include <QList>

namespace tallyforge {

/*! \brief "export": every client and its sets, with each set's renewal
 *  history, as a versioned JSON document; secrets only into a file readable
 *  by its owner alone. */
class ExportCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::ExportCommand)

public:
    ExportCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! Every set's last renewal and token receipt; false (after saying why)
     *  when they cannot be read. */
    bool readRenewals(CommandContext &context, QList<skills::RenewalRecord> *renewals) const;
    /*! Replaces \a path with \a document; the exit status. */
    int writeFile(CommandContext &context, const QString &path, const QByteArray &document) const;

    QCommandLineOption m_secrets;
};

} // namespace tallyforge

#endif
