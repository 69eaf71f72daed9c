// Module pg.
