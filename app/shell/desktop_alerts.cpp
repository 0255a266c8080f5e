// The desktop's side of the alerts. One thread owns libnotify and canberra: it
// is their only caller, so neither needs to be thread-safe, and its waits on
// D-Bus are nobody else's.
#include "varnholt_shell/desktop_alerts.hpp"

#include <canberra.h>
#include <glib.h>
#include <libnotify/notify.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "varnholt_gui/log.hpp"

namespace varnholt::shell {

namespace {

// Alerts waiting behind a slow notification service; beyond this the oldest go
// (the window has them all).
constexpr std::size_t max_waiting = 16;
// How long closing the program waits for a notification in flight; past it the
// thread is left to end with the process.
constexpr auto close_wait = std::chrono::milliseconds(500);

const char* sound_id(alerts::Sound sound) {
    return sound == alerts::Sound::warning ? "dialog-warning" : "message-new-instant";
}

struct Job {
    gui::AlertPayload alert;
    std::optional<alerts::Sound> sound;
};

// Shared by the sink and its thread, so a thread left running at close still
// has what it reads.
struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable ended;
    std::deque<Job> jobs;
    bool stop = false;
    bool done = false;
};

// The notifier thread's own state.
class Desktop {
public:
    Desktop(std::string app_name, std::string icon) : app_name_(std::move(app_name)), icon_(std::move(icon)) {
        // libnotify's proxy delivers its signals (closed, action) to the
        // thread-default context; this one is ours, drained after each call, so
        // nothing of it reaches the GTK thread's loop.
        context_ = g_main_context_new();
        g_main_context_push_thread_default(context_);
    }
    ~Desktop() {
        if (notify_is_initted()) notify_uninit();
        if (sounds_ != nullptr) ca_context_destroy(sounds_);
        while (g_main_context_iteration(context_, FALSE)) {
        }
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    void run(const Job& job) {
        if (job.sound) play(*job.sound, job.alert.title);
        notify(job.alert);
        while (g_main_context_iteration(context_, FALSE)) {
        }
    }

private:
    void play(alerts::Sound sound, const std::string& title) {
        if (sounds_ == nullptr && ca_context_create(&sounds_) != CA_SUCCESS) {
            sounds_ = nullptr;
            warn_sound("the sound library could not start");
            return;
        }
        const int played = ca_context_play(sounds_, 0, CA_PROP_EVENT_ID, sound_id(sound), CA_PROP_EVENT_DESCRIPTION,
                                           title.c_str(), CA_PROP_APPLICATION_NAME, app_name_.c_str(), nullptr);
        if (played != CA_SUCCESS) {
            warn_sound(ca_strerror(played));
        }
    }

    void notify(const gui::AlertPayload& alert) {
        if (!notify_is_initted() && !notify_init(app_name_.c_str())) {
            warn_notifications("libnotify could not start");
            return;
        }
        NotifyNotification* notification =
            notify_notification_new(alert.title.c_str(), alert.body.c_str(), icon_.c_str());
        notify_notification_set_app_name(notification, app_name_.c_str());
        if (alert.kind == "halt" || alert.kind == "connection") {
            notify_notification_set_urgency(notification, NOTIFY_URGENCY_CRITICAL);
        }
        GError* error = nullptr;
        if (!notify_notification_show(notification, &error)) {
            warn_notifications(error != nullptr ? error->message : "unknown error");
        }
        if (error != nullptr) g_error_free(error);
        g_object_unref(notification);
    }

    void warn_notifications(const char* why) {
        if (!notifications_warned_) {
            notifications_warned_ = true;
            log::gui().warn("Desktop notifications unavailable ({}); alerts show in the window only", why);
        }
    }

    void warn_sound(const char* why) {
        if (!sound_warned_) {
            sound_warned_ = true;
            log::gui().warn("Alert sounds unavailable ({})", why);
        }
    }

    std::string app_name_;
    std::string icon_;
    GMainContext* context_ = nullptr;
    ca_context* sounds_ = nullptr;
    bool notifications_warned_ = false;
    bool sound_warned_ = false;
};

void notifier_thread(const std::shared_ptr<Queue>& queue, std::string app_name, std::string icon) {
    {
        Desktop desktop(std::move(app_name), std::move(icon));
        for (;;) {
            Job job;
            {
                std::unique_lock lock(queue->mutex);
                queue->wake.wait(lock, [&] { return queue->stop || !queue->jobs.empty(); });
                if (queue->stop) break;
                job = std::move(queue->jobs.front());
                queue->jobs.pop_front();
            }
            desktop.run(job);
        }
    }
    std::lock_guard lock(queue->mutex);
    queue->done = true;
    queue->ended.notify_all();
}

class DesktopAlerts final : public gui::AlertSink {
public:
    DesktopAlerts(std::string app_name, std::string icon)
        : queue_(std::make_shared<Queue>()),
          thread_(notifier_thread, queue_, std::move(app_name), std::move(icon)) {}

    ~DesktopAlerts() override {
        std::unique_lock lock(queue_->mutex);
        queue_->stop = true;
        queue_->wake.notify_all();
        // A notification stuck on a hung service must not hold the program's end.
        if (queue_->ended.wait_for(lock, close_wait, [&] { return queue_->done; })) {
            lock.unlock();
            thread_.join();
        } else {
            lock.unlock();
            thread_.detach();
        }
    }
    DesktopAlerts(const DesktopAlerts&) = delete;
    DesktopAlerts& operator=(const DesktopAlerts&) = delete;

    void show(const gui::AlertPayload& alert, std::optional<alerts::Sound> sound) override {
        std::lock_guard lock(queue_->mutex);
        if (queue_->jobs.size() >= max_waiting) queue_->jobs.pop_front();
        queue_->jobs.push_back(Job{alert, sound});
        queue_->wake.notify_one();
    }

private:
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};

}  // namespace

std::shared_ptr<gui::AlertSink> make_desktop_alerts(std::string app_name, std::string icon) {
    return std::make_shared<DesktopAlerts>(std::move(app_name), std::move(icon));
}

}  // namespace varnholt::shell
