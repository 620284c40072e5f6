// Stand-ins for the verifier's hooks into the resolver walk, whose verifier is built apart: they
// admit every class. They are weak, so that the verifier's own definitions take their place.
#include "agent/policy/qos_ea_verify_class.h"

#define KORV_STANDIN __attribute__((weak))

KORV_STANDIN uint32_t qos_ea_verify_add_class(const walk_stack_entry *, uint32_t, uint32_t,
                                              qos_ea_verify_info *, char *, uint32_t *, uint32_t *)
{
    return 0;
}

KORV_STANDIN uint32_t qos_ea_verify_eol(const walk_stack_entry *, uint32_t, uint32_t,
                                        qos_ea_verify_info *, char *)
{
    return 0;
}
