#ifndef TALLYFORGE_EXPORTCOMMAND_H
#define TALLYFORGE_EXPORTCOMMAND_H

#include "tallyforge/storecommand.h"

#include <QByteArray>

namespace tallyforge {

/*! \brief "export": every client and its sets as a versioned JSON document;
 *  secrets only into a file readable by its owner alone. */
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
    /*! Replaces \a path with \a document; the exit status. */
    int writeFile(CommandContext &context, const QString &path, const QByteArray &document) const;

    QCommandLineOption m_secrets;
};

} // namespace tallyforge

#endif
