#include "varnholt/async/task.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "varnholt/log.hpp"

namespace varnholt::async::detail {

void log_task_failure(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        if (e.code() != boost::asio::error::operation_aborted) {
            log::gui().error("A background task failed: {}", e.what());
        }
    } catch (const std::exception& e) {
        log::gui().error("A background task failed: {}", e.what());
    } catch (...) {
        log::gui().error("A background task failed with an unknown exception");
    }
}

}  // namespace varnholt::async::detail
