/*
 * Gathers a thread's log lines into one string in its logging state and hands it to the system log
 * as a single event. AllocEventText has to come first, because AppendEventText refuses lines while
 * no string exists; ReportEventText ends the cycle by freeing it.
 */
#include "message/event_text.h"

#include <new>
#include <string>

#include "message/context.h"
#include "platform/eventlog.h"
#include "platform/registry.h"

int EnsureEventSource() { return platform::registry::CreateKey(kEventSourceKey) ? 0 : 1; }

int AllocEventText() {
    auto& text = Core().log.eventText;
    if (text) return 2;
    try {
        text = std::make_unique<std::string>();
        text->reserve(kEventTextMax);
    } catch (const std::bad_alloc&) {
        text.reset();
        return 1;
    }
    return 0;
}

int AppendEventText(std::string_view line) {
    auto& text = Core().log.eventText;
    if (!text) return -1;
    if (text->empty()) {
        // The event starts with the message id: the word after the line's second blank.
        std::string_view id;
        // "03/07/2025 10:15:02.120 m42.eml Start" yields "m42.eml"; with fewer than two blanks the
        // id stays empty and the text opens with a bare line feed.
        std::size_t first = line.find(' ');
        std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
        if (second != std::string_view::npos) {
            id = line.substr(second + 1);
            id = id.substr(0, id.find(' '));
        }
        text->append(id.substr(0, kEventMessageIdMax));
        text->push_back('\n');
    }
    // A line that does not fit is dropped whole, but a shorter one may still be added later.
    if (text->size() + line.size() > kEventTextMax) return 1;
    text->append(line);
    return 0;
}

int ReportEventText() {
    auto& text = Core().log.eventText;
    int result = 1;
    platform::EventSource source;
    if (source.Register(kEventSourceName) && text) {
        if (source.Report(platform::EventType::Information, 0, 0, {*text})) result = 0;
        source.Deregister();
    }
    // Freed even when registering or reporting failed.
    text.reset();
    return result;
}
