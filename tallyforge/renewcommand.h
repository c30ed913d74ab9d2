#ifndef TALLYFORGE_RENEWCOMMAND_H
#define TALLYFORGE_RENEWCOMMAND_H

#include "skills/renewal/renewalrun.h"
#include "tallyforge/renewaltally.h"
#include "tallyforge/storecommand.h"

#include <QDateTime>
#include <QList>
#include <QSet>

namespace tallyforge {

/*! \brief "renew": renews the access tokens that are due, or all, through
 *  the lease-guarded renewal, a few at a time; one line per renewed, failed
 *  or skipped set, then the counts. */
class RenewCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::RenewCommand)

public:
    RenewCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! The connected sets among \a stored (of the \a named clients, or all)
     *  to renew, with the tokens they hold now; tallies and reports those
     *  left out. */
    QList<skills::RenewalRun::Set> selectSets(CommandContext &context,
                                              const QList<skills::CredentialStore::SetSummary> &stored,
                                              const QSet<QString> &named, bool all, bool verbose, RenewalTally &tally);
    /*! Counts the failed sets that need a person as status judges them now;
     *  false when the store cannot be read. */
    bool judgeFailures(CommandContext &context, RenewalTally &tally) const;
    void renewSets(CommandContext &context, const QList<skills::RenewalRun::Set> &sets, RenewalTally &tally) const;

    QCommandLineOption m_service;
    QCommandLineOption m_due;
    QCommandLineOption m_all;
    QCommandLineOption m_jobs;
    QCommandLineOption m_verbose;
    QCommandLineOption m_grace;
    qint64 m_margin = 0;
    int m_jobCount = 0;
    QString m_onlyService;
    qint64 m_graceSeconds = 3600;
    QString m_tokenError; // why the chosen sets' tokens could not be read
};

} // namespace tallyforge

#endif
