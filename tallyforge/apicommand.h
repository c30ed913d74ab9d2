#ifndef TALLYFORGE_APICOMMAND_H
#define TALLYFORGE_APICOMMAND_H

#include "tallyforge/storecommand.h"

#include <QByteArray>

namespace tallyforge {

/*! \brief "api": one authorised request to a service's API with the stored
 *  access token; the answer's body goes to standard output. */
class ApiCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::ApiCommand)

public:
    ApiCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! Reads --data into m_body; the exit status when it cannot be used. */
    std::optional<int> readBody(CommandContext &context, const QString &value);
    /*! Prints an answer with HTTP \a status (0: none came) and returns the
     *  exit status for it. */
    int printAnswer(CommandContext &context, int status, QByteArray answer, const QString &error) const;

    QCommandLineOption m_method;
    QCommandLineOption m_data;
    QByteArray m_body;
    QString m_verb;
};

} // namespace tallyforge

#endif
