#ifndef LEDGERPROBE_ACTIVITYLOG_H
#define LEDGERPROBE_ACTIVITYLOG_H

#include <QObject>
#include <QString>

class QTextEdit;

namespace skills {
class CredentialStore;
}

/*! \brief ledgerprobe's record of what it did: one line per step, stamped
 *  with the local time and its zone, in the window and in a log file only
 *  its owner may read.
 *
 * The log names clients and realms and holds the broker's answers, so
 * whatever outside text goes into it passes masked() first.
 */
class ActivityLog : public QObject
{
    Q_OBJECT

public:
    /*! Shows the lines in \a view; \a store's secrets are the ones masked. */
    ActivityLog(QTextEdit *view, skills::CredentialStore *store, QObject *parent = nullptr);

    /*! Opens the log file in the program's data folder, made owner-only;
     *  false, and no file written, when the folder cannot be had. */
    bool openFile();
    QString filePath() const { return m_filePath; }

    /*! Appends \a message as one line to the window's log and the file. */
    void append(const QString &message);

    /*! \a text with the secrets of \a clientName's stored sets and the API key masked. */
    QString masked(const QString &clientName, const QString &text) const;

    /*! A stored expiry as the window shows it: in local time beside the text
     *  as stored, so a line can be checked against the database and is still
     *  right when read in another zone. */
    static QString expiryText(const QString &stored);

private:
    QTextEdit *m_view;
    skills::CredentialStore *m_store;
    QString m_filePath;
};

#endif
