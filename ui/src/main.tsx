import "./lib/schedulerTask";
import "./index.css";
import { startPage } from "./start";

startPage();
