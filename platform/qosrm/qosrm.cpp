// Stand-in QoS resource manager.
#include "platform/qosrm/qosrm.h"

#include "common/errors.h"
#include "platform/runtime/runtime.h"

int qosrm_init(event_mgr_t *evm, uint32_t) {
  if (!evm)
    return QOS_RC_MISSING_ARG;
  return plat::fault_hit("qosrm_init") ? 0x4ff30600 : 0;
}

uint16_t qos_ea_engine_get_km_max_policy_map() {
  plat::json card = plat::doc("card");
  uint64_t maps = 4096;
  if (card.contains("engine") && card["engine"].contains("km_max_policy_maps"))
    maps = plat::json_u64(card["engine"]["km_max_policy_maps"], 4096);
  return uint16_t(maps > 0xffff ? 0xffff : maps);
}
