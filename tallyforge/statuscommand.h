#ifndef TALLYFORGE_STATUSCOMMAND_H
#define TALLYFORGE_STATUSCOMMAND_H

#include "tallyforge/setstatus.h"
#include "tallyforge/storecommand.h"

#include <QDateTime>
#include <QList>

namespace tallyforge {

/*! \brief "status": every set's token health as a table or as JSON; exit
 *  status 1 when a connected set needs a person. */
class StatusCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::StatusCommand)

public:
    StatusCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! Every stored set judged at \a now; false after printing an error. */
    bool readSets(CommandContext &context, const QDateTime &now, QList<SetStatus> *sets) const;
    void writeJson(CommandContext &context, const QDateTime &now, const QList<SetStatus> &sets, bool healthy) const;
    void writeTable(CommandContext &context, const QList<SetStatus> &sets) const;

    QCommandLineOption m_json;
    QCommandLineOption m_within;
    qint64 m_margin = 0;
};

} // namespace tallyforge

#endif
