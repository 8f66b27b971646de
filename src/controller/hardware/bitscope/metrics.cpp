/*
 * Runs one BitScope collection pass. It opens an answering controller, copies its status fields
 * and then its meter readings into the gauges, and logs any failure.
 */
#include "controller/hardware/bitscope/metrics.hpp"

#include "controller/hardware/bitscope/bmc.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::hardware::bitscope::metrics {

std::expected<void, lua::Error> run_pass(const lua::periphery::Devices& devices, const std::string& device,
                                         const BitScopeGauges& gauges) {
  log::trace(kLogTarget, "collect()");
  auto bmc = answering_bmc(devices, device);
  if (!bmc) return std::unexpected(bmc.error());
  gauges.fanspeed->set(bmc->status.fan);
  gauges.powerstate->set(bmc->status.pwr);
  gauges.status->set(bmc->status.ms);
  auto meters = bmc->driver.get_meters();
  if (!meters) return std::unexpected(meters.error());
  // Meters are taken by position: 0 ground, 1 raw current, 2 raw voltage, 3 reference, 4 node
  // current.
  gauges.meter_ground->set((*meters)[0]);
  gauges.meter_rawcurrent->set((*meters)[1]);
  gauges.meter_rawvoltage->set((*meters)[2]);
  gauges.meter_vref->set((*meters)[3]);
  gauges.meter_nodecurrent->set((*meters)[4]);
  return {};
}

void collect(const lua::periphery::Devices& devices, const std::string& device, const BitScopeGauges& gauges) {
  // The failure is only logged, so the worker running the pass sees it end normally.
  if (auto done = run_pass(devices, device, gauges); !done) {
    log::error(kLogTarget, "Failed collecting metrics: {}", done.error().text);
  }
}

}  // namespace brenvo_agent::controller::hardware::bitscope::metrics
