-- Benchmark data set, built in a few seconds on an empty, freshly migrated database:
--   1,000 users;
--   10,000 posts (ids 1..10000) with 1 to 3 tags each and bodies of 100 to 800 characters;
--   0 to 10 comments per post (about 5 on average, roughly one post in eleven has none),
--   and 50 comments on every 500th post, so that a few reads carry a long list.
-- The random choices use a fixed seed: every run reads the same data.
\set ON_ERROR_STOP on

SELECT setseed(0.42) AS seeded \gset

INSERT INTO users (username, password, email, created_at)
SELECT 'user' || lpad(g::text, 4, '0'),
       '$argon2id$v=19$m=65536,t=3,p=2$' || md5(g::text),
       'user' || g || '@example.com',
       now() - interval '400 days' + g * interval '1 hour'
FROM generate_series(1, 1000) AS g;

INSERT INTO posts (content, title, user_id, tags, created_at, updated_at)
SELECT body, title, author, tags, created, created
FROM (
  SELECT left(repeat('Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod '
                     'tempor incididunt ut labore et dolore magna aliqua. ', 6),
              100 + floor(random() * 701)::int) AS body,
         'Post ' || g || ': notes on '
           || (ARRAY['caching', 'indexes', 'queues', 'latency', 'schemas', 'retries'])[1 + g % 6]
           AS title,
         1 + floor(random() * 1000)::bigint AS author,
         ARRAY(SELECT (ARRAY['go', 'sql', 'http', 'json', 'perf', 'linux', 'db', 'api', 'c++',
                             'net', 'ops', 'testing'])[1 + (g * 7 + k) % 12]
               FROM generate_series(0, g % 3) AS k) AS tags,
         now() - interval '300 days' + g * interval '37 minutes' AS created
  FROM generate_series(1, 10000) AS g
  ORDER BY g
) AS generated;

INSERT INTO comments (post_id, user_id, content, created_at)
SELECT p.id,
       1 + floor(random() * 1000)::bigint,
       'Comment ' || k || ' on post ' || p.id || ': '
         || left(repeat('Thanks for writing this up, it matches what we measured. ', 5),
                 20 + floor(random() * 200)::int),
       p.created_at + k * interval '3 minutes' + random() * interval '2 minutes'
FROM (
  SELECT id, created_at,
         CASE WHEN id % 500 = 0 THEN 50 ELSE floor(random() * 11)::int END AS n
  FROM posts
) AS p
CROSS JOIN LATERAL generate_series(1, p.n) AS k;

VACUUM ANALYZE users;
VACUUM ANALYZE posts;
VACUUM ANALYZE comments;
