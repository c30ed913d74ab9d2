#include "tallyforge/testcommand.h"

#include "tallyforge/interruptwatch.h"

#include "skills/checks/connectioncheck.h"
#include "skills/renewal/tokenrefresher.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>

namespace tallyforge {

TestCommand::TestCommand()
    : StoreCommand(
          QStringLiteral("test"), tr("ask a service whether a client's stored set works"), tr("CLIENT [SERVICE]"),
          tr("Asks each service with one read-only request whether the client's stored set works: QuickBooks Online "
             "for the company, Xero for the organisations, Deputy for the user. A refused token is renewed once and "
             "the request sent again. Prints one line per set. Exit status 0 when every set checked is ok, 1 when "
             "one needs a person (needs reconnect: sign in again; app credentials refused: fix the app's client ID "
             "or secret, or the broker's API key), 2 when one failed temporarily, failed otherwise or could not be "
             "checked. A set found ok ends a temporary renewal failure that status reports."),
          {true, CommandContext::StoreContents::Clients, ClientArguments::First})
{
    addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    addPositionalArgument(QStringLiteral("SERVICE"), tr("qbo, xero or deputy (default: every set that holds tokens)."),
                          QStringLiteral("[SERVICE]"));
}

std::optional<int> TestCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2)
        return usageError(context, tr("test takes CLIENT and an optional SERVICE"));
    return std::nullopt;
}

int TestCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                                  const QStringList &clients)
{
    const QString client = clients.first();
    const QStringList positional = parser.positionalArguments();
    QStringList services;
    if (positional.size() == 2) {
        const std::optional<QString> service = context.resolveSet(client, positional.at(1));
        if (!service)
            return 2;
        services.append(*service);
    } else {
        const skills::ClientProfile profile = *context.store().findClient(client, Qt::CaseSensitive);
        for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
            if (!it->accessToken.isEmpty() || !it->refreshToken.isEmpty())
                services.append(it.key());
        }
        if (services.isEmpty())
            return context.fail(tr("%1 holds no tokens to test; connect an account first").arg(client));
    }

    skills::TokenRefresher refresher(&context.store());
    refresher.setXeroTokenUrl(context.endpoints().xeroToken);
    skills::ConnectionCheck check(&context.store(), &refresher);
    check.setBrokerUrl(context.endpoints().broker);
    // The check folds a failed renewal into "needs reconnect"; what the
    // operator has to do depends on why the renewal failed.
    std::optional<skills::RenewalCause> renewalCause;
    QObject::connect(&refresher, &skills::TokenRefresher::refreshFailed, &refresher,
                     [&](const QString &, const QString &, const QString &, skills::RenewalCause cause) {
                         renewalCause = cause;
                     });
    // Ctrl+C stops the waiting; but a renewal already sent has spent the
    // refresh token, so its answer is stored first. A second Ctrl+C stops at
    // once, and the renewal is recorded as in doubt.
    InterruptWatch interrupts;
    QEventLoop *waiting = nullptr;
    bool cancelled = false;
    QString current;
    QObject::connect(&interrupts, &InterruptWatch::interrupted, &interrupts, [&](int count) {
        if (!waiting)
            return;
        cancelled = true;
        if (count == 1 && refresher.isRenewing()) {
            context.err() << (context.errIsTerminal() ? "\r\x1b[K" : "")
                          << tr("Cancelling: storing the answer of the renewal already sent (Ctrl+C again to stop "
                                "at once)")
                          << '\n';
            context.err().flush();
            return;
        }
        if (refresher.isRenewing())
            context.store().recordRenewalOutcome(
                client, current, skills::RenewalCause::InDoubt,
                tr("The test was stopped while the renewal's answer was awaited; it may not have been stored"),
                nullptr);
        waiting->quit();
    });
    const auto renewalEnded = [&] {
        if (cancelled && waiting)
            waiting->quit();
    };
    QObject::connect(&refresher, &skills::TokenRefresher::refreshSuccess, &interrupts, renewalEnded);
    QObject::connect(&refresher, &skills::TokenRefresher::refreshFailed, &interrupts, renewalEnded);

    int worst = 0;
    for (const QString &service : std::as_const(services)) {
        QEventLoop loop;
        renewalCause.reset();
        current = service;
        std::optional<skills::ConnectionCheck::Result> result;
        QObject::connect(&check, &skills::ConnectionCheck::finished, &loop,
                         [&](const QString &, const QString &, const skills::ConnectionCheck::Result &outcome) {
                             result = outcome;
                             loop.quit();
                         });
        // Who is being tested and for how long, redrawn in place on a terminal.
        QElapsedTimer elapsed;
        elapsed.start();
        QTimer progress;
        const auto showProgress = [&] {
            context.err() << '\r'
                          << tr("Testing %1 %2… %3 s").arg(plain(client), service).arg(elapsed.elapsed() / 1000)
                          << "\x1b[K";
            context.err().flush();
        };
        if (context.errIsTerminal()) {
            QObject::connect(&progress, &QTimer::timeout, &loop, showProgress);
            progress.start(1000);
        }
        check.start(client, service);
        if (!result) {
            if (context.errIsTerminal())
                showProgress();
            waiting = &loop;
            loop.exec();
            waiting = nullptr;
            progress.stop();
            if (context.errIsTerminal()) {
                context.err() << "\r\x1b[K";
                context.err().flush();
            }
        }
        if (cancelled) {
            context.err() << tr("Test of %1 %2 cancelled").arg(plain(client), service) << '\n';
            return 130; // as a shell reports a program ended by SIGINT
        }
        using Outcome = skills::ConnectionCheck::Outcome;
        QString outcome = skills::ConnectionCheck::outcomeName(result->outcome);
        int code = 2;
        if (result->outcome == Outcome::Ok) {
            code = 0;
            // A working set is past whatever outage kept it from renewing;
            // a refused grant or app stays until new tokens arrive.
            context.store().clearTemporaryFailure(client, service, nullptr);
        } else if (renewalCause) {
            // The check ended on its renewal: the renewal's cause says more.
            outcome = skills::RenewalCauses::name(*renewalCause);
            code = skills::RenewalCauses::needsPerson(*renewalCause) ? 1 : 2;
        } else if (result->outcome == Outcome::NeedsReconnect || result->outcome == Outcome::AppCredentialsRefused) {
            code = 1;
        }
        context.out() << plain(client) << '\t' << service << '\t' << outcome << '\t' << plain(result->message)
                      << '\n';
        worst = std::max(worst, code);
    }
    return worst;
}

} // namespace tallyforge
