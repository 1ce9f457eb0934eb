// SPDX-License-Identifier: MIT
#include "server/metrics/metrics.h"

#include <cmath>

namespace {

// Counts requests and refusals and renders them, with gauges and collected families, as Prometheus
// text. Other code registers its readers and counts events as they happen; text() then gathers
// everything into families, which prometheusText() formats through the escaping and number
// helpers. One mutex guards the shared state except the atomic refusal counts, and text() releases
// it before running the collectors.
QByteArray escapedLabelValue(const QByteArray &value)
{
    QByteArray out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Backslashes are doubled before newlines are replaced; the other way round, the backslash of each
// new \n would be doubled too. Quotes stay as they are in help text.
QByteArray escapedHelp(const QByteArray &help)
{
    QByteArray out = help;
    return out.replace("\\", "\\\\").replace("\n", "\\n");
}

QByteArray sampleValue(double value)
{
    // NaN and the infinities are handled first because converting them to qint64 further down
    // would be undefined.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value > 0 ? "+Inf" : "-Inf";
    // Counts are whole numbers and are written as such, not in exponent form.
    if (value == std::floor(value) && std::fabs(value) < 9.0e15)
        return QByteArray::number(qint64(value));
    // Fractions and very large values end here; 17 significant digits are enough to read the same
    // double back.
    return QByteArray::number(value, 'g', 17);
}

} // namespace

QByteArray refusalReasonName(RefusalReason reason)
{
    switch (reason) {
    case RefusalReason::Quota:
        return "quota";
    case RefusalReason::Versions:
        return "versions";
    case RefusalReason::FreeSpace:
        return "free_space";
    case RefusalReason::Inodes:
        return "inodes";
    case RefusalReason::BadImage:
        return "bad_image";
    case RefusalReason::ConnectionCap:
        return "connection_cap";
    case RefusalReason::Busy:
        return "busy";
    }
    // Reached only by a value outside the enumeration. With no default case, a compiler can warn
    // when a new reason lacks its name.
    return "other";
}

QByteArray prometheusText(const QList<MetricFamily> &families)
{
    QByteArray text;
    for (const MetricFamily &family : families) {
        // Written even when the family has no samples, so a counter that is still empty is
        // announced.
        text += "# HELP " + family.name + ' ' + escapedHelp(family.help) + '\n';
        text += "# TYPE " + family.name + ' ' + family.type + '\n';
        for (const MetricSample &sample : family.samples) {
            text += family.name;
            if (!sample.labels.isEmpty()) {
                text += '{';
                for (qsizetype i = 0; i < sample.labels.size(); ++i) {
                    // The comma goes before every label but the first: labels a=1 and b=2 give
                    // {a="1",b="2"}.
                    text += (i > 0 ? "," : "") + sample.labels[i].first + "=\"" +
                            escapedLabelValue(sample.labels[i].second) + '"';
                }
                text += '}';
            }
            text += ' ' + sampleValue(sample.value) + '\n';
        }
    }
    return text;
}

Metrics::Metrics()
{
    setGauge("opisgen_workers_busy", "Workers running a request's work.", [] { return 0.0; });
    setGauge("opisgen_workers_queued", "Requests waiting for a worker.", [] { return 0.0; });
}

void Metrics::countRequest(const QByteArray &route, int status)
{
    const std::lock_guard lock(m_mutex);
    // A new pair starts at 0 and its entry is never removed, so the map grows with the number of
    // distinct routes and statuses.
    ++m_requests[{route, status}];
}

void Metrics::countRefusal(RefusalReason reason)
{
    // The enumerator's value is the array index, so refusalReasonCount must grow with the
    // enumeration.
    ++m_refusals[std::size_t(reason)];
}

// text() calls the reader with m_mutex held, so it must not call a Metrics method that takes the
// lock.
void Metrics::addRefusalSource(RefusalReason reason, std::function<quint64()> read)
{
    const std::lock_guard lock(m_mutex);
    m_refusalSources[std::size_t(reason)].append(std::move(read));
}

void Metrics::setGauge(const QByteArray &name, const QByteArray &help, Gauge read)
{
    const std::lock_guard lock(m_mutex);
    // Gauges are read under the same lock, so once this returns the replaced reader is no longer
    // running.
    m_gauges[name] = {help, std::move(read)};
}

void Metrics::addCollector(Collector collect)
{
    const std::lock_guard lock(m_mutex);
    m_collectors.append(std::move(collect));
}

void Metrics::countUnreadGauge(const QByteArray &name)
{
    const std::lock_guard lock(m_mutex);
    ++m_unreadGauges[name];
}

QByteArray Metrics::text() const
{
    QList<MetricFamily> families;
    QList<Collector> collectors;
    {
        const std::lock_guard lock(m_mutex);
        MetricFamily requests{
            "opisgen_requests_total", "counter", "Requests answered, by route and status.", {}};
        for (const auto &[key, count] : m_requests) {
            requests.samples.append(
                {{{"route", key.first}, {"status", QByteArray::number(key.second)}},
                 double(count)});
        }
        families.append(requests);
        for (const auto &[name, gauge] : m_gauges)
            families.append({name, "gauge", gauge.help, {{{}, gauge.read()}}});
        // Copied so that they run after the lock is released: a collector may call
        // countUnreadGauge(), which takes the same mutex and would otherwise deadlock.
        collectors = m_collectors;
    }
    MetricFamily refusals{"opisgen_refusals_total", "counter", "Requests refused, by reason.", {}};
    for (int reason = 0; reason < refusalReasonCount; ++reason) {
        // The total is the count kept here plus every registered source: 3 counted and sources
        // reading 2 and 4 give 9.
        quint64 count = m_refusals[std::size_t(reason)].load();
        {
            const std::lock_guard lock(m_mutex);
            for (const auto &read : m_refusalSources[std::size_t(reason)])
                count += read();
        }
        refusals.samples.append(
            {{{"reason", refusalReasonName(RefusalReason(reason))}}, double(count)});
    }
    // Index 1 is valid even without gauges, since the requests family was appended first.
    families.insert(1, refusals);
    for (const Collector &collect : collectors)
        families += collect();
    // After the collectors, so that what this scrape could not read is counted in it.
    MetricFamily unread{"opisgen_gauge_read_failures_total",
                        "counter",
                        "Scrapes that left out a gauge, or some of its samples, because it could "
                        "not be read, by gauge.",
                        {}};
    {
        const std::lock_guard lock(m_mutex);
        for (const auto &[name, count] : m_unreadGauges)
            unread.samples.append({{{"gauge", name}}, double(count)});
    }
    families.append(unread);
    return prometheusText(families);
}
