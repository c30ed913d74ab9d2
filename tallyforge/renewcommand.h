#ifndef TALLYFORGE_RENEWCOMMAND_H
#define TALLYFORGE_RENEWCOMMAND_H

#include "tallyforge/renewalrun.h"
#include "tallyforge/storecommand.h"

#include <QList>

namespace tallyforge {

/*! \brief "renew": renews the access tokens that are due, or all, through
 *  the lease-guarded renewal, a few at a time; one result line per set. */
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
    /*! The connected sets of \a clients (all when empty) to renew; says on
     *  standard error why a set due cannot be. */
    QList<RenewalRun::Set> selectSets(CommandContext &context, const QStringList &clients, bool all) const;
    /*! Renews \a sets; true when every one was renewed. */
    bool renewSets(CommandContext &context, const QList<RenewalRun::Set> &sets) const;

    QCommandLineOption m_service;
    QCommandLineOption m_due;
    QCommandLineOption m_all;
    QCommandLineOption m_jobs;
    qint64 m_margin = 0;
    int m_jobCount = 0;
    QString m_onlyService;
};

} // namespace tallyforge

#endif
