#include "backend/start.h"

#include "backend/alerts.h"
#include "backend/app_state.h"
#include "caches/refresh.h"
#include "config/store.h"
#include "process/autostart.h"
#include "seam/app_handle.h"

namespace backend {

void start(seam::AppHandle& app, const std::shared_ptr<AppState>& state) {
    caches::schedule_cache_size_refresh(app, state->caches, false);
    alerts::start_resource_alert_loop([&app] {
        auto state = app.state();
        if (!state) return false;
        auto config = config::load_config();
        auto pass = state->process_manager->monitoring_state(config);
        (void)evaluate_resource_alerts(app, *state, config, pass.total_memory_bytes, pass.snapshots,
                                       pass.total_cpu_percent);
        return true;
    });
    process::autostart_apps(app, state->process_manager);
}

}  // namespace backend
