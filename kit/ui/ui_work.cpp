// Background jobs of the window layer: a gate that posts back to the window thread only while
// its context lives, and the worker behind `work`.

#include <QMetaObject>
#include <QPointer>
#include <QThreadPool>
#include <exception>

#include "kit/ui/ui.h"

namespace kit::ui {

Gate::Gate(QObject* context) : state_(std::make_shared<State>()) {
    state_->sentinel = new QObject(context);
    QObject::connect(state_->sentinel, &QObject::destroyed, state_->sentinel, [state = state_] {
        std::lock_guard lock(state->mutex);
        state->sentinel = nullptr;
    });
}

bool Gate::post(std::function<void()> fn) {
    // Held while posting, so the sentinel cannot finish being destroyed in between: its
    // destructor waits for the lock and then discards what was queued for it.
    std::lock_guard lock(state_->mutex);
    if (state_->sentinel == nullptr) {
        return false;
    }
    return QMetaObject::invokeMethod(state_->sentinel, std::move(fn), Qt::QueuedConnection);
}

void Gate::release() {
    QObject* s = nullptr;
    {
        std::lock_guard lock(state_->mutex);
        s = std::exchange(state_->sentinel, nullptr);
    }
    // Later, not now: release() may run inside a call that the sentinel is delivering.
    if (s != nullptr) {
        s->deleteLater();
    }
}

std::shared_ptr<Gate> gate(QObject* context) {
    return std::make_shared<Gate>(context);
}

namespace detail {

void work(QThreadPool& pool, QObject* context, std::function<void()> job, Finish finish,
          QAbstractButton* button, const QString& busy_label) {
    QPointer<QAbstractButton> btn(button);
    QString old_label;
    if (button != nullptr) {
        old_label = button->text();
        button->setEnabled(false);
        button->setText(busy_label);
    }
    auto g = gate(context);
    auto deliver = [finish = std::move(finish), btn, old_label,
                    g](std::optional<std::string> error) mutable {
        if (btn) {
            btn->setEnabled(true);
            btn->setText(old_label);
        }
        g->release();
        finish(std::move(error));
    };
    // A thread of its own even when the pool is busy: a job may wait for hours on an alert.
    const auto run = [job = std::move(job), deliver = std::move(deliver), g]() mutable {
        std::optional<std::string> error;
        try {
            job();
        } catch (const std::exception& e) {
            error = e.what();
        } catch (...) {
            error = "The job failed for an unknown reason.";
        }
        g->post([deliver = std::move(deliver), error = std::move(error)]() mutable {
            deliver(std::move(error));
        });
    };
    if (!pool.tryStart(run)) {
        pool.setMaxThreadCount(pool.maxThreadCount() + 1);
        pool.start(run);
    }
}

}  // namespace detail

}  // namespace kit::ui
