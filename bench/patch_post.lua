-- PATCH /v1/posts/{id} with a new title. Each thread edits its own ids (common.id_walk), so
-- edit conflicts, which the service answers with 500, should not happen; any that do are
-- counted apart by run.sh.
local common = require("common")

setup = common.setup
done = common.done

local next_id
local sent = 0
local headers = { ["Content-Type"] = "application/json" }

function init(args)
  local max_id, thread_count = common.init(args)
  next_id = common.id_walk(max_id, thread_count)
end

function request()
  sent = sent + 1
  local body = string.format('{"title":"Edited by thread %d, request %d"}', thread_index, sent)
  return wrk.format("PATCH", "/v1/posts/" .. next_id(), headers, body)
end
