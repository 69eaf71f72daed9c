-- The soak test's mix: 80 % reads of random posts, 10 % edits (of this thread's own ids, as in
-- patch_post.lua), 10 % creates.
local common = require("common")

setup = common.setup
done = common.done

local max_id
local next_id
local sent = 0
local json = { ["Content-Type"] = "application/json" }
local create_body = '{"title":"Soak test","content":"A post written by the soak test.",' ..
  '"tags":["soak"]}'

function init(args)
  local thread_count
  max_id, thread_count = common.init(args)
  next_id = common.id_walk(max_id, thread_count)
end

function request()
  sent = sent + 1
  local pick = math.random(10)
  if pick == 1 then
    local body = string.format('{"title":"Soak edit %d-%d"}', thread_index, sent)
    return wrk.format("PATCH", "/v1/posts/" .. next_id(), json, body)
  elseif pick == 2 then
    return wrk.format("POST", "/v1/posts", json, create_body)
  end
  return wrk.format("GET", "/v1/posts/" .. math.random(max_id))
end
