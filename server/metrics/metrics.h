// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>

// Why a request was refused, as operators count it.
enum class RefusalReason
{
    Quota,         // the client's bytes per hour
    Versions,      // new versions of a page per hour
    FreeSpace,     // the free-space floor
    Inodes,        // the free-inode floor
    BadImage,      // not a PNG or JPEG the checks pass
    ConnectionCap, // too many connections, from one address or in all
    Busy,          // no worker free and the queue full
};
inline constexpr int refusalReasonCount = 7;

// The reason's label value: "quota", "versions", "free_space", "inodes", "bad_image",
// "connection_cap", "busy".
QByteArray refusalReasonName(RefusalReason reason);

// One metric and its samples, each with its labels.
struct MetricSample
{
    QList<QPair<QByteArray, QByteArray>> labels;
    double value = 0;
};

struct MetricFamily
{
    QByteArray name;
    QByteArray type; // "counter" or "gauge"
    QByteArray help;
    QList<MetricSample> samples;
};

// The families in the Prometheus text format (version 0.0.4): HELP and TYPE lines, then one line
// per sample, label values escaped.
QByteArray prometheusText(const QList<MetricFamily> &families);

// What the service counts for its operators: requests by route and status, refusals by reason,
// and gauges read when the metrics are asked for. Parts of the service that refuse or keep
// state feed it through countRefusal() and setGauge(). Safe to share between threads.
class Metrics
{
public:
    using Gauge = std::function<double()>;
    // Families computed when the metrics are asked for, e.g. what is stored.
    using Collector = std::function<QList<MetricFamily>()>;

    // The worker gauges, opisgen_workers_busy and opisgen_workers_queued, read 0 until a pool
    // sets them.
    Metrics();

    void countRequest(const QByteArray &route, int status);
    void countRefusal(RefusalReason reason);
    // Refusals counted elsewhere (by the connection caps, the worker pool), read at each scrape
    // and added to the reason's count.
    void addRefusalSource(RefusalReason reason, std::function<quint64()> read);

    // A gauge read at each scrape; a name set before is replaced.
    void setGauge(const QByteArray &name, const QByteArray &help, Gauge read);
    void addCollector(Collector collect);

    // A gauge (or some of its samples) that a collector could not read at this scrape and left
    // out, counted under its name in opisgen_gauge_read_failures_total, so that a missing sample
    // never passes unseen.
    void countUnreadGauge(const QByteArray &name);

    // Every metric, in the Prometheus text format.
    QByteArray text() const;

private:
    struct NamedGauge
    {
        QByteArray help;
        Gauge read;
    };

    // Any thread may count and scrape: m_mutex guards every member below but the atomic refusals.
    mutable std::mutex m_mutex;
    std::map<QPair<QByteArray, int>, quint64> m_requests;
    std::array<std::atomic<quint64>, refusalReasonCount> m_refusals{};
    std::array<QList<std::function<quint64()>>, refusalReasonCount> m_refusalSources;
    std::map<QByteArray, NamedGauge> m_gauges;
    QList<Collector> m_collectors;
    std::map<QByteArray, quint64> m_unreadGauges;
};
