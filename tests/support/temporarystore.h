#ifndef TESTS_TEMPORARYSTORE_H
#define TESTS_TEMPORARYSTORE_H

#include "skills/store/clientprofile.h"
#include "skills/store/credentialstore.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QTemporaryDir>

/*! \brief A credential store opened on <dir>/credentials.sqlite in a fresh
 *  temporary directory that goes away with it.
 *
 * Tests make one in init() and drop it in cleanup(), so every test function
 * starts from an empty file no other test has touched.
 */
class TemporaryStore
{
public:
    TemporaryStore();
    TemporaryStore(const TemporaryStore &) = delete;
    TemporaryStore &operator=(const TemporaryStore &) = delete;

    /*! Whether the directory exists and the store opened; error() says why not. */
    bool isOpen() const { return m_error.isEmpty(); }
    QString error() const { return m_error; }

    skills::CredentialStore *store() { return &m_store; }
    const skills::CredentialStore *store() const { return &m_store; }

    /*! The database file. */
    QString path() const;
    /*! Another file in the temporary directory. */
    QString filePath(const QString &relative) const;

    /*! Writes 4 KiB that are not a database to \a relative in the directory
     *  and returns its path (empty when it cannot be written); \a openError
     *  receives what a store says when asked to open it (empty if it opens). */
    QString writeGarbage(const QString &relative, QString *openError) const;

    /*! Stores exactly \a services for client \a name through store(); a
     *  failure fails the running test. */
    void seed(const QString &name, const QMap<QString, skills::ServiceCredential> &services);
    void seed(const skills::ClientProfile &profile) { seed(profile.name, profile.services); }
    /*! The set as store() holds it now (client name in any letter case); an
     *  empty set when there is none. */
    skills::ServiceCredential stored(const QString &client, const QString &service) const;
    /*! The set as a store opened afresh reads it from the file (client name in
     *  any letter case); an empty set when there is none. */
    skills::ServiceCredential storedInFile(const QString &client, const QString &service) const;
    /*! Every client in the file as a store opened afresh reads it. */
    QList<skills::ClientProfile> fileContent() const { return fileContent(path()); }

    /*! Every client in the database at \a path as a store opened afresh reads
     *  it; none (and a warning) when it cannot be opened. */
    static QList<skills::ClientProfile> fileContent(const QString &path);
    /*! Opens the database at \a path (creating it), stores \a clients in it
     *  and closes it again; a failure fails the running test. */
    static void seedFile(const QString &path, const QList<skills::ClientProfile> &clients);

private:
    static bool openToRead(skills::CredentialStore *reader, const QString &path);

    QTemporaryDir m_dir; // first, so that the store closes before its directory goes
    skills::CredentialStore m_store;
    QString m_error;
};

#endif
