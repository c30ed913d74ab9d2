#ifndef TALLYFORGE_STATUSCOMMAND_H
#define TALLYFORGE_STATUSCOMMAND_H

#include "skills/renewal/sethealth.h"
#include "tallyforge/storecommand.h"

#include <QDateTime>
#include <QHash>
#include <QPair>
#include <QList>

namespace tallyforge {

class JsonStreamWriter;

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
    bool readSets(CommandContext &context, const QDateTime &now, QList<skills::SetHealth> *sets);
    /*! Leaves in \a sets those of the clients named (all when none is) and,
     *  with --problems, only the troubled ones; false after printing an error. */
    bool keepAsked(CommandContext &context, const QCommandLineParser &parser, QList<skills::SetHealth> *sets) const;
    void writeJson(CommandContext &context, const QDateTime &now, const QList<skills::SetHealth> &sets,
                   bool healthy) const;
    void writeSet(JsonStreamWriter &json, const skills::SetHealth &set) const;
    /*! Who holds the set's renewal lease now, as a sentence; empty when nobody. */
    QString leaseText(const skills::SetHealth &set) const;
    void writeTable(CommandContext &context, const QList<skills::SetHealth> &sets) const;

    QCommandLineOption m_json;
    QCommandLineOption m_within;
    QCommandLineOption m_grace;
    QCommandLineOption m_problems;
    qint64 m_margin = 0;
    qint64 m_graceSeconds = 3600;
    // Renewals in flight somewhere, by (client, service), read with the sets.
    QHash<QPair<QString, QString>, skills::CredentialStore::LeaseInfo> m_leases;
};

} // namespace tallyforge

#endif
