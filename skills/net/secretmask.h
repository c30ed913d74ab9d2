#ifndef SKILLS_SECRETMASK_H
#define SKILLS_SECRETMASK_H

#include <QJsonObject>
#include <QString>
#include <QStringList>

namespace skills {

/*! The text that stands for a secret wherever one would otherwise be shown. */
QString secretMask();

/*! \a text with every value of \a secrets replaced by secretMask(), so a
 *  message that quotes a token or key (an outside service echoing a request,
 *  say) can be shown. Values shorter than four characters are left alone: they
 *  are too likely to be ordinary words of the message. */
QString maskSecrets(QString text, QStringList secrets);

/*! \a object with the value of every member that carries a secret by its name
 *  (tokens, secrets, API keys), at any depth, replaced by secretMask(), and
 *  those values masked wherever else the object quotes them. */
QJsonObject maskSecretMembers(const QJsonObject &object);

} // namespace skills

#endif
