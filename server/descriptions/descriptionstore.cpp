// SPDX-License-Identifier: MIT
#include "server/descriptions/descriptionstore.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <algorithm>

// Turns client keys into sender hashes and picks the version a viewer sees from facts a store has
// read. The key must be set before the first hash is made, or the same client would count as two
// senders.
Sender DescriptionStore::senderOf(const QString &clientKey) const
{
    return {QMessageAuthenticationCode::hash(clientKey.toUtf8(), m_senderKey,
                                             QCryptographicHash::Sha256)};
}

QByteArray newSenderKey()
{
    quint32 words[8];
    QRandomGenerator::system()->fillRange(words);
    return QByteArray(reinterpret_cast<const char *>(words), sizeof(words));
}

std::optional<int> chooseShownVersion(const ShownVersionFacts &facts)
{
    std::optional<int> firstSenders = facts.firstSendersLatest;
    // Versions start at 1, so 0 stands in for a missing number and loses to any real one.
    if (facts.unknownSendersLatest)
        firstSenders = std::max(firstSenders.value_or(0), *facts.unknownSendersLatest);
    // A first sender also gets newer versions of unknown senders: with an own latest of 2 and an
    // unknown 4, the answer is 4. Another viewer whose own latest is 3 gets 3.
    if (facts.viewerIsFirstSender || !facts.viewersLatest)
        return firstSenders;
    return facts.viewersLatest;
}
