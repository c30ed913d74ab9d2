#ifndef SKILLS_APIKEYROW_H
#define SKILLS_APIKEYROW_H

#include <QCoreApplication>
#include <QString>
#include <QVariantList>

namespace skills {

class StoreEngine;

/*! \brief The one broker API key in the credential database, each change a
 *  write of its own.
 *
 * The key is not part of any client, so it is no row of the client list;
 * the change feed reports its changes apart from the clients'.
 */
class ApiKeyRow
{
    Q_DECLARE_TR_FUNCTIONS(skills::ApiKeyRow)

public:
    explicit ApiKeyRow(StoreEngine &engine);

    /*! Stores \a apiKey, trimmed, in place of any key before; it must start
     *  with \a prefix. */
    bool set(const QString &apiKey, const QString &prefix, QString *error);
    /*! The stored key; empty when there is none or it cannot be read. */
    QString get(QString *error) const;
    /*! Removes the key; \a removed says whether there was one. */
    bool clear(bool *removed, QString *error);

private:
    /*! Runs \a statement with \a values bound in a write of its own; \a failure
     *  words a failure, with %1 for the database's words. */
    bool write(const QString &statement, const QVariantList &values, const QString &failure, bool *changed,
               QString *error);

    StoreEngine &m_engine;
};

} // namespace skills

#endif
