// The host classes through which scripts reach the machine that runs them: files, profiles,
// services, desktop links and network shares. Each registers at the engine's start and
// deregisters at its stop, in the engine's fixed order.
#pragma once

#include <cstdint>

uint32_t PrvSys_ProfInit(void);
uint32_t PrvSys_ProfDeinit(void);
uint32_t PrvDsk_Init(void);
uint32_t PrvDsk_Deinit(void);
uint32_t PrvFil_Init(void);
uint32_t PrvFil_Deinit(void);
uint32_t PrvSvc_Init(void);
uint32_t PrvSvc_Deinit(void);
uint32_t PrvNet_Init(void);
uint32_t PrvNet_Deinit(void);

struct _tagSCR_CONTEXT;
struct _tagVariant;

// What these classes' members read of their calls. The count is 0 when it cannot be read; a
// text argument reads as "" rather than null; an optional number absent from the call takes
// the fallback.
uint32_t PrvScrArgumentCount(_tagSCR_CONTEXT* context);
[[nodiscard]] uint32_t PrvScrText(_tagSCR_CONTEXT* context, uint32_t index, const char** text);
// The texts of arguments 0 to count - 1.
[[nodiscard]] uint32_t PrvScrTexts(_tagSCR_CONTEXT* context, uint32_t count, const char** texts);
[[nodiscard]] uint32_t PrvScrOptionalNumber(_tagSCR_CONTEXT* context, uint32_t index,
                                            int32_t fallback, int32_t* value);
// The class handler of a class whose objects hold no fields of their own: construct and
// destruct do nothing, the instance size is the header's, anything else is 3.
uint32_t PrvScrFieldlessClass(_tagSCR_CONTEXT* context, uint32_t command, _tagVariant* variants);
