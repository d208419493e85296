// Every kind the page offers, one import each, in the order of their panels.
import './speed.js';
import './route.js';
