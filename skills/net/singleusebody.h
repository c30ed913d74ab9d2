#ifndef SKILLS_SINGLEUSEBODY_H
#define SKILLS_SINGLEUSEBODY_H

#include <QByteArray>
#include <QIODevice>

namespace skills {

/*! \brief A request body that can be read once and never rewound.
 *
 * Qt's HTTP layer sends a request again, unasked, when its connection closed
 * before an answer came, as long as it can read the body a second time. For
 * a token request that spends a rotating refresh token, that second copy
 * makes a server with reuse detection revoke the whole grant. Given this
 * body (and told not to buffer it), Qt cannot resend and fails the reply with
 * ContentReSendError instead.
 */
class SingleUseBody : public QIODevice
{
    Q_OBJECT

public:
    SingleUseBody(const QByteArray &data, QObject *parent);

    bool isSequential() const override { return true; }
    bool reset() override { return false; }
    qint64 bytesAvailable() const override;
    qint64 size() const override { return m_data.size(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override;
    qint64 writeData(const char *data, qint64 maxSize) override;

private:
    QByteArray m_data;
    qint64 m_read = 0;
};

} // namespace skills

#endif
